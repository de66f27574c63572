// serve: the page and its API over the database, read only, until a stop
// signal.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "commands.h"
#include "http_server.h"
#include "open_store.h"
#include "store.h"
#include "stop_signals.h"
#include "store_pool.h"
#include "web_view.h"

namespace {

// Requests answered at once: each thread answers one at a time, with a
// store of its own, and the health check has one more.
constexpr unsigned kServingThreads = 16;

}  // namespace

int Serve(const CollectorOptions& options) {
    std::string error;
    // Before the store's threads and the server's start.
    StopSignals signals;
    if (!signals.Open(error)) {
        Say("%s", error.c_str());
        return 1;
    }
    // SQLite counts every allocation of the process under one lock unless
    // told not to before its first use, and the threads, each with a
    // connection of its own, then wait for one another: 16 clients got 3
    // times the answers a second of one with it, 10 times without.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    std::unique_ptr<ReportStore> store = OpenStore(options.database, StoreAccess::Reading, error);
    if (store == nullptr) {
        Say("cannot open the database '%s': %s", ShownDatabase(options.database).c_str(), error.c_str());
        return 1;
    }
    store->LimitReads(kReadLimitMillis);
    StorePool stores(
        std::move(store),
        [&options](std::string& why) {
            std::unique_ptr<ReportStore> more = OpenStore(options.database, StoreAccess::Reading, why);
            if (more != nullptr) more->LimitReads(kReadLimitMillis);
            return more;
        },
        kServingThreads + 1);
    WebView view(stores, [] { return static_cast<int64_t>(std::time(nullptr)); }, options.tiles);
    HttpServer server;
    std::string bound;
    if (!server.Start(options.httpHost, options.httpPort, view, kServingThreads, bound, error)) {
        Say("%s", error.c_str());
        return 1;
    }
    Say("serving '%s' on http://%s/", ShownDatabase(options.database).c_str(), bound.c_str());
    signals.WaitForStop();
    server.Stop();
    if (!view.Stop(kHealthPatience)) {
        // A check is still in a store that does not answer, and may never
        // return: the process ends here.
        std::fflush(nullptr);
        _exit(0);
    }
    return 0;
}
