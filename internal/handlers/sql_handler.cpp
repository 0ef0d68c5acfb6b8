/*
 * Runs one SQL statement per request on a cached database handle and answers with a message or
 * with ready wire bytes. Both handlers first check the request in Resolve, then RunQuery pushes
 * columns and rows into a sink that either builds a message or writes straight into the wire
 * buffer. A request with a script takes the message route in both, because its rows must become
 * JSON for the script and a message again afterwards. Calls share the captured cache, logger and
 * post-processor.
 */
#include "internal/handlers/sql_handler.h"

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "internal/handlers/sql_json.h"
#include "internal/handlers/sql_wire.h"
#include "internal/scripting/sql_postprocess.h"
#include "internal/transport/utf8_fields.h"

namespace handlers {

namespace v1 = tarnwick::trellan::v1;

namespace {

// Gives one value per binding, in request order. A binding without a kind becomes null instead of
// being skipped, since skipping it would shift every later argument by one position.
std::vector<sqldb::Value> Arguments(const v1::DeviceSQLRequest& req) {
  std::vector<sqldb::Value> args;
  args.reserve(req.bindings_size());
  for (const auto& b : req.bindings()) {
    switch (b.kind_case()) {
      case v1::SQLBindingValue::kString: args.emplace_back(b.string()); break;
      case v1::SQLBindingValue::kInt: args.emplace_back(static_cast<int64_t>(b.int_())); break;
      case v1::SQLBindingValue::kDouble: args.emplace_back(b.double_()); break;
      case v1::SQLBindingValue::kBool: args.emplace_back(b.bool_()); break;
      case v1::SQLBindingValue::kData: args.emplace_back(sqldb::Bytes{b.data()}); break;
      default: args.emplace_back(sqldb::Null{}); break;  // null, or no kind at all
    }
  }
  return args;
}

// Copies text and bytes into the message, so the result no longer depends on the row the reference
// came from. A value type that none of the overloads accepts stops the build.
void Convert(const sqldb::ValueRef& from, v1::SQLBindingValue* to) {
  struct Visitor {
    v1::SQLBindingValue* to;
    // Touching the mutable field is what selects null; there is no value to set.
    void operator()(sqldb::Null) const { to->mutable_null(); }
    void operator()(int64_t v) const { to->set_int_(v); }
    void operator()(double v) const { to->set_double_(v); }
    void operator()(bool v) const { to->set_bool_(v); }
    void operator()(std::string_view v) const { to->set_string(std::string(v)); }
    void operator()(sqldb::BytesRef v) const { to->set_data(std::string(v.data)); }
    void operator()(const sqldb::Timestamp& v) const { to->set_string(sqldb::FormatRFC3339(v)); }
  };
  std::visit(Visitor{to}, from);
}

// Builds the answer as a message, for post-processing and the message form
// of the handler.
class MessageSink {
 public:
  // Only a reference is held, so resp must outlive the sink and must not be moved away while rows
  // are still arriving.
  explicit MessageSink(v1::DeviceSQLResponse& resp) : resp_(resp) {}
  void Columns(const std::vector<std::string>& names) {
    for (const auto& c : names) resp_.add_columns(c);
  }
  void Row(std::span<const sqldb::ValueRef> row) {
    auto* values = resp_.add_rows()->mutable_values();
    values->Reserve(static_cast<int>(row.size()));
    for (const auto& v : row) Convert(v, values->Add());
  }
  int64_t rows() const { return resp_.rows_size(); }

 private:
  v1::DeviceSQLResponse& resp_;
};

// What a checked request names: the adapter and the cache's handle.
struct Target {
  std::string adapter;
  std::shared_ptr<sqldb::DB> db;
};

// Checks run from cheap to costly: the database cache is asked only once the query, the adapter
// and the connection text are known to be present.
base::Result<Target> Resolve(sqldb::Pool& cache, const v1::DeviceSQLRequest& req) {
  if (req.query().empty()) return base::Fail("query is required");
  if (!req.has_connection_config() || !req.connection_config().has_adapter()) {
    return base::Fail("connection_config.adapter is required");
  }
  const auto& cc = req.connection_config();
  auto adapter = SQLAdapterName(cc.adapter());
  if (!adapter) return std::unexpected(adapter.error());
  // A non-empty connection_string wins over url; one that is set but empty falls back to url.
  const std::string& dsn =
      cc.has_connection_string() && !cc.connection_string().empty() ? cc.connection_string() : cc.url();
  if (dsn.empty()) return base::Fail("connection_config: url or connection_string required");
  auto db = cache.Get(*adapter, dsn);
  if (!db) return base::FailWrap("database connection failed", db.error());
  // The shared pointer in Target holds the handle for the whole call, whatever the cache does with
  // its own reference.
  return Target{std::move(*adapter), std::move(*db)};
}

// Runs the statement, hands sink the columns and then each row as the
// driver delivers it, and gives the whole milliseconds until the last row
// was read. The result set is closed on return, so its connection goes back
// before any script runs.
template <class Sink>
base::Result<int64_t> RunQuery(const base::Context& ctx, sqldb::DB& db, const v1::DeviceSQLRequest& req,
                               Sink& sink) {
  // The arguments are built before the clock starts, so their conversion is not counted.
  const std::vector<sqldb::Value> args = Arguments(req);
  const auto start = std::chrono::steady_clock::now();
  auto rows = db.Query(ctx, req.query(), args);
  if (!rows) return base::FailWrap("query failed", rows.error());
  // Columns go out before the first row is read, so a result without rows still names its columns.
  sink.Columns(rows->Columns());
  std::vector<sqldb::ValueRef> row;
  while (true) {
    // There are three outcomes: an error, false at the end, or true with a row. An error after
    // some rows fails the whole call, and the callers drop what the sink has gathered. The row
    // vector is reused, so a sink must take what it needs within Row.
    auto more = rows->NextRef(row);
    if (!more) return base::FailWrap("rows iteration", more.error());
    if (!*more) break;
    sink.Row(row);
  }
  // The cast truncates, so 1.9 ms is reported as 1 and anything under a millisecond as 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

void LogCompleted(const base::Logger& log, const std::string& adapter, int64_t rows, int64_t ms) {
  log.Debug("SQL RPC completed", {{"adapter", adapter}, {"rows", rows}, {"execution_ms", ms}});
}

// Takes resp: its rows are freed once they are JSON text, so that the
// result is not held a third time while the script runs.
base::Result<v1::DeviceSQLResponse> PostProcess(const SQLPostProcessor& post, const base::Context& ctx,
                                                const std::string& script, v1::DeviceSQLResponse resp) {
  // An empty std::function would throw when called, so it is turned into an error first.
  if (!post) return std::unexpected(base::Error("post-processing is not available"));
  auto json = SQLResponseToJSON(resp);
  if (!json) return std::unexpected(json.error());
  const std::optional<int64_t> ms =
      resp.has_execution_time_ms() ? std::optional<int64_t>(resp.execution_time_ms()) : std::nullopt;
  { v1::DeviceSQLResponse freed = std::move(resp); }
  auto left = post(ctx, script, std::move(*json));
  if (!left) return std::unexpected(left.error());
  auto shaped = SQLResponseFromJSON(*left);
  if (!shaped) return std::unexpected(base::Error::Wrap("post-process result invalid JSON", shaped.error()));
  // The measured time overrides any the script put in its result, and the script's own run time is
  // not included.
  if (ms) shaped->set_execution_time_ms(*ms);
  return shaped;
}

// The answer as a message, post-processed when the request has a script.
base::Result<v1::DeviceSQLResponse> Respond(const base::Context& ctx, const v1::DeviceSQLRequest& req,
                                            const Target& target, const base::Logger& log,
                                            const SQLPostProcessor& post) {
  v1::DeviceSQLResponse resp;
  MessageSink sink(resp);
  auto ms = RunQuery(ctx, *target.db, req, sink);
  if (!ms) return std::unexpected(ms.error());
  resp.set_execution_time_ms(*ms);
  // Logged before the script runs, so the count is of rows the database returned, and the line
  // appears even when the script then fails.
  LogCompleted(log, target.adapter, sink.rows(), *ms);
  if (req.has_post_process_script() && !req.post_process_script().empty()) {
    auto shaped = PostProcess(post, ctx, req.post_process_script(), std::move(resp));
    if (!shaped) return base::FailWrap("post-process failed", shaped.error());
    return shaped;
  }
  return resp;
}

}  // namespace

base::Result<std::string> SQLAdapterName(int adapter) {
  switch (adapter) {
    case v1::DATABASE_ADAPTER_POSTGRES: return std::string("postgres");
    case v1::DATABASE_ADAPTER_MYSQL: return std::string("mysql");
    case v1::DATABASE_ADAPTER_SQLITE: return std::string("sqlite");
    case v1::DATABASE_ADAPTER_MSSQL: return std::string("mssql");
    case v1::DATABASE_ADAPTER_ORACLE: return std::string("oracle");
    // A value the enum knows but this switch does not is reported by name, and a number outside
    // the enum by its digits.
    default: {
      const std::string& name = v1::DatabaseAdapter_IsValid(adapter)
                                    ? v1::DatabaseAdapter_Name(static_cast<v1::DatabaseAdapter>(adapter))
                                    : std::string();
      return base::Failf("unsupported adapter: {}", name.empty() ? std::to_string(adapter) : name);
    }
  }
}

// The script works on the JSON through the bindings of pp, and the answer is read from pp after
// the run; the run's own result is checked only for an error. pp is local to the call, so
// concurrent calls do not share rows.
SQLPostProcessor ScriptPostProcessor(std::shared_ptr<scripting::Pool> scripts) {
  return [scripts = std::move(scripts)](const base::Context& ctx, const std::string& script,
                                        std::string json) -> base::Result<std::string> {
    scripting::SQLPostProcessDispatcher pp(scripts->DispatcherRef(), std::move(json));
    auto engine = scripts->Acquire();
    if (!engine) return std::unexpected(engine.error());
    auto run = (*engine)->ExecuteWithCustomDispatcher(ctx, script, {}, pp.Bindings());
    // The engine goes back to the pool before the run is checked, so a failed script does not keep
    // it.
    scripts->Release(std::move(*engine));
    if (!run) return std::unexpected(run.error());
    return pp.ResponseJSON();
  };
}

SQLCallHandler NewSQLHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log,
                             std::shared_ptr<scripting::Pool> scripts) {
  return NewSQLHandler(std::move(cache), std::move(log), ScriptPostProcessor(std::move(scripts)));
}

// The target lives in this lambda until Respond returns, which matters because Respond takes it by
// reference.
SQLCallHandler NewSQLHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log, SQLPostProcessor post) {
  return [cache = std::move(cache), log = std::move(log), post = std::move(post)](
             const base::Context& ctx, const v1::DeviceSQLRequest& req) -> base::Result<v1::DeviceSQLResponse> {
    auto target = Resolve(*cache, req);
    if (!target) return std::unexpected(target.error());
    return Respond(ctx, req, *target, log, post);
  };
}

SQLWireHandler NewSQLWireHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log,
                                 std::shared_ptr<scripting::Pool> scripts) {
  return NewSQLWireHandler(std::move(cache), std::move(log), ScriptPostProcessor(std::move(scripts)));
}

SQLWireHandler NewSQLWireHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log, SQLPostProcessor post) {
  return [cache = std::move(cache), log = std::move(log), post = std::move(post)](
             const base::Context& ctx, const v1::DeviceSQLRequest& req) -> base::Result<transport::WireMessage> {
    auto target = Resolve(*cache, req);
    if (!target) return std::unexpected(target.error());
    transport::WireMessage wire;
    if (req.has_post_process_script() && !req.post_process_script().empty()) {
      // A script reads the rows as JSON built from the message.
      auto resp = Respond(ctx, req, *target, log, post);
      if (!resp) return std::unexpected(resp.error());
      // The check covers the message after the script has shaped it, since those are the strings
      // being sent.
      wire.valid_utf8 = transport::StringFieldsAreUTF8(*resp);
      wire.Append(*resp);
      return wire;
    }
    // Rows are encoded as the driver delivers them, so no message holding the whole result is
    // built on this route.
    SQLResponseWriter writer(wire.out());
    auto ms = RunQuery(ctx, *target->db, req, writer);
    // The buffer may already hold some rows here; returning the error discards it together with
    // wire.
    if (!ms) return std::unexpected(ms.error());
    // The time is known only after the last row, so it is written at the end. The UTF-8 flag is
    // read once everything has been written.
    writer.Finish(*ms);
    wire.valid_utf8 = writer.valid_utf8();
    LogCompleted(log, target->adapter, writer.rows(), *ms);
    return wire;
  };
}

}  // namespace handlers
