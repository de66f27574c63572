// A read-only HTTP server: GET and HEAD reach the handler, every other
// method is refused before it, and no request body is ever read. Many
// requests are answered at once, and no few clients can hold it from the
// others (ConnectionGuard).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "connection_guard.h"

struct HttpRequest {
    std::string path;  // without the query
    std::vector<std::pair<std::string, std::string>> parameters;  // of the query, decoded, in order

    // The first value of a parameter; null when it was not given.
    const std::string* Parameter(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // A plain-text answer, with a line end.
    void Text(int code, std::string_view text);
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // Called on any of the server's threads, for several requests at once.
    virtual void Respond(const HttpRequest& request, HttpResponse& response) = 0;
};

// A request's target (path and query) longer than this, or with more
// parameters, is answered 414 before its parameters are read.
constexpr size_t kMaxTargetBytes = 8192;
constexpr size_t kMaxParameters = 64;

class HttpServer {
public:
    HttpServer() = default;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer() { Stop(); }

    // Listens on host (empty: every IPv4 and IPv6 address) and port, and
    // serves from threads of its own, each answering one request at a time;
    // bound gets the address taken.
    bool Start(const std::string& host, const std::string& port, HttpHandler& handler, unsigned threads,
               std::string& bound, std::string& error);
    // Closes every connection and waits for the threads.
    void Stop();

    // The connections open now.
    int Connections() const { return guard_.Open(); }

private:
    void Watch();

    HttpHandler* handler_ = nullptr;
    ConnectionGuard guard_;
    struct MHD_Daemon* daemon_ = nullptr;
    int socket_ = -1;
    // The thread that closes connections past their time, until stopping_.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread watch_;

    friend struct HttpCallbacks;
};
