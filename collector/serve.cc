// serve: the page and its API over the database, read only, until a stop
// signal.
#include <csignal>
#include <ctime>
#include <memory>
#include <string>

#include "commands.h"
#include "http_server.h"
#include "open_store.h"
#include "store.h"
#include "web_view.h"

int Serve(const CollectorOptions& options) {
    std::string error;
    std::unique_ptr<ReportStore> store = OpenStore(options.database, StoreAccess::Reading, error);
    if (store == nullptr) {
        Say("cannot open the database '%s': %s", ShownDatabase(options.database).c_str(), error.c_str());
        return 1;
    }
    // Taken here by sigwait alone, before the server's thread starts.
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    WebView view(*store, [] { return static_cast<int64_t>(std::time(nullptr)); }, options.tiles);
    HttpServer server;
    std::string bound;
    if (!server.Start(options.httpHost, options.httpPort, view, bound, error)) {
        Say("%s", error.c_str());
        return 1;
    }
    Say("serving '%s' on http://%s/", ShownDatabase(options.database).c_str(), bound.c_str());
    int signal = 0;
    sigwait(&stops, &signal);
    server.Stop();
    return 0;
}
