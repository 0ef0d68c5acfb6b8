#include "internal/handlers/sql_handler.h"

#include <chrono>
#include <vector>

#include "internal/handlers/sql_json.h"
#include "internal/scripting/sql_postprocess.h"

namespace handlers {

namespace v1 = tarnwick::trellan::v1;

namespace {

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

void Convert(sqldb::Value& from, v1::SQLBindingValue* to) {
  struct Visitor {
    v1::SQLBindingValue* to;
    void operator()(sqldb::Null&) const { to->mutable_null(); }
    void operator()(int64_t v) const { to->set_int_(v); }
    void operator()(double v) const { to->set_double_(v); }
    void operator()(bool v) const { to->set_bool_(v); }
    void operator()(std::string& v) const { to->set_string(std::move(v)); }
    void operator()(sqldb::Bytes& v) const { to->set_data(std::move(v.data)); }
    void operator()(sqldb::Timestamp& v) const { to->set_string(sqldb::FormatRFC3339(v)); }
  };
  std::visit(Visitor{to}, from);
}

base::Result<v1::DeviceSQLResponse> PostProcess(const SQLPostProcessor& post, const base::Context& ctx,
                                                const std::string& script, const v1::DeviceSQLResponse& resp) {
  if (!post) return std::unexpected(base::Error("post-processing is not available"));
  auto json = SQLResponseToJSON(resp);
  if (!json) return std::unexpected(json.error());
  auto left = post(ctx, script, std::move(*json));
  if (!left) return std::unexpected(left.error());
  auto shaped = SQLResponseFromJSON(*left);
  if (!shaped) return std::unexpected(base::Error::Wrap("post-process result invalid JSON", shaped.error()));
  if (resp.has_execution_time_ms()) shaped->set_execution_time_ms(resp.execution_time_ms());
  return shaped;
}

}  // namespace

base::Result<std::string> SQLAdapterName(int adapter) {
  switch (adapter) {
    case v1::DATABASE_ADAPTER_POSTGRES: return std::string("postgres");
    case v1::DATABASE_ADAPTER_MYSQL: return std::string("mysql");
    case v1::DATABASE_ADAPTER_SQLITE: return std::string("sqlite");
    case v1::DATABASE_ADAPTER_MSSQL: return std::string("mssql");
    case v1::DATABASE_ADAPTER_ORACLE: return std::string("oracle");
    default: {
      const std::string& name = v1::DatabaseAdapter_IsValid(adapter)
                                    ? v1::DatabaseAdapter_Name(static_cast<v1::DatabaseAdapter>(adapter))
                                    : std::string();
      return base::Failf("unsupported adapter: {}", name.empty() ? std::to_string(adapter) : name);
    }
  }
}

SQLPostProcessor ScriptPostProcessor(std::shared_ptr<scripting::Pool> scripts) {
  return [scripts = std::move(scripts)](const base::Context& ctx, const std::string& script,
                                        std::string json) -> base::Result<std::string> {
    scripting::SQLPostProcessDispatcher pp(scripts->DispatcherRef(), std::move(json));
    auto engine = scripts->Acquire();
    if (!engine) return std::unexpected(engine.error());
    auto run = (*engine)->ExecuteWithCustomDispatcher(ctx, script, {}, pp.Bindings());
    scripts->Release(std::move(*engine));
    if (!run) return std::unexpected(run.error());
    return pp.ResponseJSON();
  };
}

SQLCallHandler NewSQLHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log,
                             std::shared_ptr<scripting::Pool> scripts) {
  return NewSQLHandler(std::move(cache), std::move(log), ScriptPostProcessor(std::move(scripts)));
}

SQLCallHandler NewSQLHandler(std::shared_ptr<sqldb::Pool> cache, base::Logger log, SQLPostProcessor post) {
  return [cache = std::move(cache), log = std::move(log), post = std::move(post)](
             const base::Context& ctx, const v1::DeviceSQLRequest& req) -> base::Result<v1::DeviceSQLResponse> {
    if (req.query().empty()) return base::Fail("query is required");
    if (!req.has_connection_config() || !req.connection_config().has_adapter()) {
      return base::Fail("connection_config.adapter is required");
    }
    const auto& cc = req.connection_config();
    auto adapter = SQLAdapterName(cc.adapter());
    if (!adapter) return std::unexpected(adapter.error());
    const std::string& dsn =
        cc.has_connection_string() && !cc.connection_string().empty() ? cc.connection_string() : cc.url();
    if (dsn.empty()) return base::Fail("connection_config: url or connection_string required");

    auto db = cache->Get(*adapter, dsn);
    if (!db) return base::FailWrap("database connection failed", db.error());

    const std::vector<sqldb::Value> args = Arguments(req);
    v1::DeviceSQLResponse resp;
    int64_t ms = 0;
    {
      const auto start = std::chrono::steady_clock::now();
      auto rows = (*db)->Query(ctx, req.query(), args);
      if (!rows) return base::FailWrap("query failed", rows.error());
      for (const auto& c : rows->Columns()) resp.add_columns(c);
      const int ncols = resp.columns_size();
      std::vector<sqldb::Value> row;
      while (true) {
        auto more = rows->Next(row);
        if (!more) return base::FailWrap("rows iteration", more.error());
        if (!*more) break;
        auto* values = resp.add_rows()->mutable_values();
        values->Reserve(ncols);
        for (auto& v : row) Convert(v, values->Add());
      }
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // The result set closes here: its connection goes back before any
      // script runs.
    }
    resp.set_execution_time_ms(ms);
    log.Debug("SQL RPC completed", {{"adapter", *adapter}, {"rows", resp.rows_size()}, {"execution_ms", ms}});

    if (req.has_post_process_script() && !req.post_process_script().empty()) {
      auto shaped = PostProcess(post, ctx, req.post_process_script(), resp);
      if (!shaped) return base::FailWrap("post-process failed", shaped.error());
      return shaped;
    }
    return resp;
  };
}

}  // namespace handlers
