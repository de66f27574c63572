// libmicrohttpd, over cpp-httplib, the other server library Debian keeps:
// on loopback here (wrk, 8 and 64 connections, a 200-byte and a 20 KB
// answer) libmicrohttpd served 47,600 to 70,600 requests a second and
// cpp-httplib 46,400 to 54,500 with TCP_NODELAY set; cpp-httplib gives
// each connection a thread of a fixed pool, so that slow clients hold
// threads (without TCP_NODELAY, its default, it served 530 a second).
// libmicrohttpd runs a pool of threads (MHD_OPTION_THREAD_POOL_SIZE), each
// polling its share of the connections with epoll: requests are answered
// as many at once as there are threads, and a slow or idle client holds a
// connection, never a thread. A thread per connection would give each slow
// client one.
//
// What the library leaves to its user is ConnectionGuard's: its per-IP
// limit counts every IPv6 address apart, where a host has a /64 of them,
// so the guard counts hosts and sites through the accept policy and the
// connection notices instead; its timeout counts idle time only, which a
// client that sends a byte every few seconds never reaches, so the guard's
// thread ends a connection whose request headers are not in by their time.
// And it reads a query's parameters into its pool of a connection's memory
// before any callback of the request, and gives no answer when they fill
// it (470 parameters of 4 KB held a connection unanswered): a request's
// target is judged as soon as its line is in, in the URI callback, and one
// beyond kMaxTargetBytes or kMaxParameters is answered there, on the
// socket, which is then shut for writing so that nothing follows it.
#include "http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "listening_address.h"
#include "address_text.h"

namespace {

// Connections at most, as far as the limit on open files allows: enough
// that those the guard lets each host hold leave room for many hosts.
constexpr unsigned kConnections = 4096;
constexpr unsigned kFilesKept = 64;  // for the store and the rest of the process
// A connection with a request read and its answer not taken for this long.
constexpr unsigned kIdleSeconds = 20;
constexpr auto kWatchEvery = std::chrono::milliseconds(250);

// One that the URI callback answered: the handler closes it.
char refused;

// With their lengths: a value of "%00" is a NUL, not the empty value that
// asks for no filter.
MHD_Result AddParameter(void* context, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                        size_t valueSize) {
    static_cast<HttpRequest*>(context)->parameters.emplace_back(
        std::string(key, keySize), value != nullptr ? std::string(value, valueSize) : std::string());
    return MHD_YES;
}

MHD_Result Queue(MHD_Connection* connection, const HttpResponse& answer) {
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

// The answer to a target refused, written while the library reads the
// request and writes nothing; shut for writing, the socket takes nothing
// more, and the client reads the answer whole before the connection closes.
void RefuseTarget(int socket, const std::string& why) {
    std::string body = why + "\n";
    std::string answer = "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t sent = send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;  // a client that cannot take it is closed all the same
    shutdown(socket, SHUT_WR);
}

// Connections at most: kConnections, or what the limit on open files
// allows once it is raised as far as it may be.
unsigned ConnectionLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
    if (files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = std::min<rlim_t>(files.rlim_max, kConnections + kFilesKept);
        if (raised.rlim_cur > files.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur <= 2 * kFilesKept) return static_cast<unsigned>(files.rlim_cur / 2);
    return static_cast<unsigned>(std::min<rlim_t>(kConnections, files.rlim_cur - kFilesKept));
}

// A listening TCP socket of its own, so that a failure to bind says why.
int Listen(const std::string& host, const std::string& port, std::string& bound, std::string& error) {
    std::string why;
    Addresses found = ListeningAddresses(host, port, SOCK_STREAM, why);
    if (found == nullptr) {
        error = "cannot serve HTTP on '" + host + "' port " + port + ": " + why;
        return -1;
    }
    int fd = -1;
    for (addrinfo* at = found.get(); at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        int on = 1, off = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (TakesIPv4Too(*at, host)) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            error = "cannot serve HTTP on " + AddressText(at->ai_addr, at->ai_addrlen) + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return -1;
    bound = BoundAddress(fd);
    return fd;
}

}  // namespace

// The library's callbacks, with the server they serve as their context.
struct HttpCallbacks {
    static MHD_Result Admit(void* context, const sockaddr* address, socklen_t) {
        return static_cast<HttpServer*>(context)->guard_.Admits(address) ? MHD_YES : MHD_NO;
    }

    static void Notice(void* context, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
        ConnectionGuard& guard = static_cast<HttpServer*>(context)->guard_;
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) return guard.Closed(connection);
        const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        const MHD_ConnectionInfo* socket = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (address != nullptr && socket != nullptr &&
            !guard.Opened(connection, address->client_addr, socket->connect_fd, ConnectionGuard::Clock::now())) {
            shutdown(socket->connect_fd, SHUT_RDWR);  // one too many, let in beside another
        }
    }

    static void Completed(void* context, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
        static_cast<HttpServer*>(context)->guard_.Answered(connection, ConnectionGuard::Clock::now());
    }

    // The request line is in, its parameters not yet read: a target too
    // long or of too many parameters is answered here, and the handler
    // closes the connection.
    static void* Target(void*, const char* target, MHD_Connection* connection) {
        size_t length = std::strlen(target);
        const char* query = std::strchr(target, '?');
        size_t parameters = query == nullptr ? 0 : 1 + static_cast<size_t>(std::count(query, target + length, '&'));
        std::string why;
        if (length > kMaxTargetBytes) {
            why = "the request's target is longer than " + std::to_string(kMaxTargetBytes) + " bytes";
        } else if (parameters > kMaxParameters) {
            why = "the request has " + std::to_string(parameters) + " parameters, more than " +
                  std::to_string(kMaxParameters);
        } else {
            return nullptr;
        }
        const MHD_ConnectionInfo* socket = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (socket != nullptr) RefuseTarget(socket->connect_fd, why);
        return &refused;
    }

    static MHD_Result Answer(void* context, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, size_t*, void** request) {
        if (*request == &refused) return MHD_NO;
        auto& server = *static_cast<HttpServer*>(context);
        server.guard_.HeadersIn(connection);
        HttpResponse response;
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            // Nothing here writes: the body, if any, is never read.
            response.Text(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
            response.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
            return Queue(connection, response);
        }
        HttpRequest asked;
        asked.path = url;
        MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, AddParameter, &asked);
        server.handler_->Respond(asked, response);
        return Queue(connection, response);
    }
};

const std::string* HttpRequest::Parameter(std::string_view name) const {
    for (const auto& [key, value] : parameters) {
        if (key == name) return &value;
    }
    return nullptr;
}

void HttpResponse::Text(int code, std::string_view text) {
    status = code;
    contentType = "text/plain; charset=utf-8";
    body.assign(text);
    body += '\n';
}

bool HttpServer::Start(const std::string& host, const std::string& port, HttpHandler& handler, unsigned threads,
                       std::string& bound, std::string& error) {
    socket_ = Listen(host, port, bound, error);
    if (socket_ < 0) return false;
    handler_ = &handler;
    // The daemon closes the socket when it stops. Its threads take no
    // signal: a stop request must reach the thread that waits for it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
    daemon_ = MHD_start_daemon(
        flags, 0, HttpCallbacks::Admit, this, HttpCallbacks::Answer, this, MHD_OPTION_LISTEN_SOCKET, socket_,
        MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, threads), MHD_OPTION_CONNECTION_LIMIT, ConnectionLimit(),
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_NOTIFY_CONNECTION, HttpCallbacks::Notice, this,
        MHD_OPTION_NOTIFY_COMPLETED, HttpCallbacks::Completed, this, MHD_OPTION_URI_LOG_CALLBACK,
        HttpCallbacks::Target, this, MHD_OPTION_END);
    if (daemon_ != nullptr) watch_ = std::thread([this] { Watch(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (daemon_ == nullptr) {
        close(socket_);
        socket_ = -1;
        error = "cannot start the HTTP server on " + bound;
        return false;
    }
    return true;
}

// Ends each connection past its time by shutting its socket: the library
// sees it closed and closes it, and the guard hears so, under whose lock
// the socket is still the connection's.
void HttpServer::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kWatchEvery, [this] { return stopping_; })) {
        guard_.Late(ConnectionGuard::Clock::now(), [](int socket) { shutdown(socket, SHUT_RDWR); });
    }
}

void HttpServer::Stop() {
    if (watch_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        watch_.join();
    }
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    socket_ = -1;
}
