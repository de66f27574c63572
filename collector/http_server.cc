// libmicrohttpd, over cpp-httplib, the other server library Debian keeps:
// on loopback here (wrk, 8 and 64 connections, a 200-byte and a 20 KB
// answer) libmicrohttpd served 47,600 to 70,600 requests a second and
// cpp-httplib 46,400 to 54,500 with TCP_NODELAY set; libmicrohttpd does it from
// one thread that polls every connection, so a slow or idle client holds
// no thread, and it brings limits on connections, on each address's
// connections, on a request's bytes and on idle time; cpp-httplib gives
// each connection a thread of a fixed pool, and without TCP_NODELAY, its
// default, it served 530 a second. One thread also means that the store
// behind the handler is only ever used by one thread.
#include "http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "listening_address.h"
#include "address_text.h"

namespace {

constexpr unsigned kConnections = 128;
constexpr unsigned kConnectionsAnAddress = 32;
constexpr unsigned kIdleSeconds = 30;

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

MHD_Result Answer(void* context, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
    HttpResponse response;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        // Nothing here writes: the body, if any, is never read.
        response.Text(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served");
        response.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return Queue(connection, response);
    }
    HttpRequest request;
    request.path = url;
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, AddParameter, &request);
    static_cast<HttpHandler*>(context)->Respond(request, response);
    return Queue(connection, response);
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
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, 64) != 0) {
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

bool HttpServer::Start(const std::string& host, const std::string& port, HttpHandler& handler, std::string& bound,
                       std::string& error) {
    socket_ = Listen(host, port, bound, error);
    if (socket_ < 0) return false;
    // The daemon closes the socket when it stops. Its thread takes no
    // signal: a stop request must reach the thread that waits for it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    daemon_ = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, Answer, &handler,
                               MHD_OPTION_LISTEN_SOCKET, socket_, MHD_OPTION_CONNECTION_LIMIT, kConnections,
                               MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsAnAddress,
                               MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (daemon_ == nullptr) {
        close(socket_);
        socket_ = -1;
        error = "cannot start the HTTP server on " + bound;
        return false;
    }
    return true;
}

void HttpServer::Stop() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    socket_ = -1;
}
