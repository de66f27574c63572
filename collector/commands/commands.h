// The collector's commands, each its exit status: listening, and reading
// the database back.
#pragma once

#include "console.h"
#include "options.h"

// Receives, prints and stores reports until a stop request (stop_signals.h)
// or --count.
int Listen(const CollectorOptions& options);

// query: the stored reports asked for, newest first; summary: the counts of
// the last hour and day.
int Query(const CollectorOptions& options);
int Summarize(const CollectorOptions& options);
// serve: the web view over the database, until a stop request (stop_signals.h).
int Serve(const CollectorOptions& options);
