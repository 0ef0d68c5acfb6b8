// The answer to the platform's SQL calls (the local_sql arm): resolves the
// connection, takes the shared handle from the database handle cache, runs
// the statement with positional arguments under the call's context,
// converts every row, and runs the request's post-processing script over
// the JSON form of the result when there is one.
//
// Failures come back as errors (the link answers code -32000 with their
// text) and are not logged; each success logs one DEBUG line.
//
// Threads: the handler may run on any number of call tasks at once; the
// cache's handles and the post-processor are shared.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "internal/scripting/pool.h"
#include "internal/sqldb/cache.h"
#include "internal/transport/wire_message.h"
#include "tarnwick/trellan/v1/types.pb.h"

namespace handlers {

using SQLCallHandler = std::function<base::Result<tarnwick::trellan::v1::DeviceSQLResponse>(
    const base::Context&, const tarnwick::trellan::v1::DeviceSQLRequest&)>;

// The same answer already serialised: the DeviceSQLResponse's bytes in a
// WireMessage, for the link to send as they are. Rows go from the driver
// straight into those bytes, so the answer is held once, not as a message
// and again as its serialisation.
using SQLWireHandler = std::function<base::Result<transport::WireMessage>(
    const base::Context&, const tarnwick::trellan::v1::DeviceSQLRequest&)>;

// Runs one post-processing script over the result's JSON text and gives the
// text the script left behind (its sql.setResponse, or the text as given).
using SQLPostProcessor =
    std::function<base::Result<std::string>(const base::Context&, const std::string& script, std::string json)>;

// The adapter name the cache knows for a wire adapter value, or the
// "unsupported adapter: %v" error.
base::Result<std::string> SQLAdapterName(int adapter);

// The script runner's post-processing: an engine from scripts for each run,
// sql.getResponse and sql.setResponse beside the service's own functions,
// the call's context and the runner's budgets.
SQLPostProcessor ScriptPostProcessor(std::shared_ptr<scripting::Pool> scripts);

// The handler the dispatcher holds as its SQL arm.
SQLCallHandler NewSQLHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log,
                             std::shared_ptr<scripting::Pool> scripts);

// The same with any post-processor; post may be empty, and a request with
// a script then fails with "post-process failed: post-processing is not
// available".
SQLCallHandler NewSQLHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log, SQLPostProcessor post);

// The handler in wire form, with the same checks, texts and conversions; the
// dispatcher's SQLWire.
SQLWireHandler NewSQLWireHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log,
                                 std::shared_ptr<scripting::Pool> scripts);
SQLWireHandler NewSQLWireHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log, SQLPostProcessor post);

}  // namespace handlers
