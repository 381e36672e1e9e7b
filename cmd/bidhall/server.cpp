#include "cmd/bidhall/server.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "cmd/bidhall/gates.h"
#include "cmd/bidhall/session.h"
#include "cmd/bidhall/routes.h"
#include "internal/demo/demo.h"
#include "internal/platform/core/log.h"
#include "internal/platform/database/database.h"
#include "internal/platform/httpserver/router.h"
#include "internal/platform/httpserver/server.h"
#include "internal/precon/routes.h"
#include "internal/precon/documents.h"
#include "internal/precon/resources.h"
#include "internal/precon/sources.h"
#include "internal/precon/suggestions.h"
#include "internal/precon/workitems.h"
#include "internal/rfq/gateway.h"
#include "internal/rfq/issue_routes.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/pcces_routes.h"
#include "internal/rfq/reply_routes.h"
#include "internal/rfq/routes.h"
#include "internal/rfq/store.h"
#include "internal/subcontract/routes.h"
#include "internal/subcontract/store.h"
#include "internal/transferquarantine/markers.h"
#include "platform/ai/agy_adapter.h"
#include "platform/ai/secrets.h"
#include "platform/ai/settings_routes.h"
#include "platform/ai/settings_store.h"
#include "platform/auth/claim.h"
#include "platform/auth/oauth.h"
#include "platform/b2bgateway/client.h"
#include "platform/companyconnection/binding_store.h"
#include "platform/companyconnection/connector.h"
#include "platform/companyconnection/connector_secret.h"
#include "platform/companyconnection/endpoints.h"
#include "platform/companyconnection/handler.h"
#include "platform/localadmin/handler.h"
#include "platform/members/handler.h"
#include "platform/members/maintenance.h"
#include "platform/members/store.h"
#include "platform/pcces/diagnostics/handler.h"
#include "platform/product/product.h"
#include "platform/publicruntime/local_users.h"
#include "platform/publicruntime/router.h"
#include "platform/softwareupdate/service.h"

namespace bidhall {
namespace {

core::Error StageError(std::string_view stage, const std::exception& cause) {
  return core::Error::Wrap(stage, cause);
}

// What ends start-up when the database stayed silent for the whole limit.
core::Error DatabaseSilent(std::chrono::milliseconds limit) {
  std::string within = limit % std::chrono::seconds(1) == std::chrono::milliseconds(0)
                           ? fmt::format("{}s", limit.count() / 1000)
                           : fmt::format("{}ms", limit.count());
  return core::Error(core::ErrDeadlineExceeded, "database did not answer within " + within);
}

// The one way start-up bounds a database step: `step` runs under a context
// that ends after `limit`. When that ran out (start-up itself not cancelled)
// whatever the step threw becomes "database did not answer within <limit>",
// after "<what>: " when given; any other failure goes to `otherwise`, or is
// rethrown without one.
void WithinStartupLimit(const core::Context& ctx, std::chrono::milliseconds limit,
                        std::string_view what,
                        const std::function<void(const core::Context&)>& step,
                        const std::function<void(const std::exception&)>& otherwise = nullptr) {
  core::Context bounded = ctx.WithTimeout(limit);
  try {
    step(bounded);
  } catch (const std::exception& e) {
    if (bounded.DeadlinePassed() && !ctx.Done()) {
      if (what.empty()) throw DatabaseSilent(limit);
      throw core::Error::Wrap(what, DatabaseSilent(limit));
    }
    if (!otherwise) throw;
    otherwise(e);
  }
}

// Waits at most `limit` for the database's first answer. Only silence ends
// start-up here; any other failure of ours is left to the migration, which
// reports it as it always has.
void AwaitDatabase(const core::Context& ctx, const std::string& url,
                   std::chrono::milliseconds limit) {
  WithinStartupLimit(
      ctx, limit, "",
      [&](const core::Context& bounded) {
        database::Pool pool(url, {.max_conns = 1});
        pool.Ping(bounded);
      },
      [](const std::exception& e) {
        if (dynamic_cast<const core::Error*>(&e) == nullptr) throw;
      });
}

// Runs fn and turns its failure into "<stage>: <cause>".
template <class F>
auto Stage(std::string_view stage, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw StageError(stage, e);
  }
}

// Reads the four markers once; a failed read is logged and counts as present.
bool OnlineFeaturesBlocked(const std::string& data_dir) {
  bool blocked = false;
  auto check = [&](const transferquarantine::MarkerState& s, const char* message) {
    if (s.error) core::Log(std::string(message) + s.error->Text());
    blocked = blocked || s.present;
  };
  check(transferquarantine::Pending(data_dir),
        "transfer quarantine cannot be read; online features remain blocked: ");
  check(transferquarantine::SourceFrozen(data_dir),
        "source freeze cannot be read; writes and online features remain blocked: ");
  check(transferquarantine::SourceRetired(data_dir),
        "source retirement cannot be read; writes and online features remain blocked: ");
  check(transferquarantine::SourceBindingPresent(data_dir),
        "source binding cannot be read; writes and online features remain blocked: ");
  return blocked;
}

// Background tasks of one run: joined on every way out.
class Tasks {
 public:
  ~Tasks() {
    for (auto& t : threads_) t.join();
  }
  template <class F>
  void Start(F&& fn) {
    threads_.emplace_back(std::forward<F>(fn));
  }

 private:
  std::vector<std::thread> threads_;
};

// The members store as the AI settings see the signed-in user.
class AISettingsUsers final : public ai::ProviderSettingsUserReader {
 public:
  explicit AISettingsUsers(members::CurrentUserReader& users) : users_(users) {}
  std::optional<ai::SettingsUser> SettingsUserFor(const core::Context& ctx,
                                                  const core::Uuid& id) const override {
    try {
      members::CurrentUser u = users_.CurrentUser(ctx, id);
      return ai::SettingsUser{u.IsSystemAdministrator,
                              u.Permissions.CanManageCompanySettings,
                              u.CompanyAccessStage};
    } catch (const core::Error& e) {
      if (e.Is(members::ErrUnauthenticated)) return std::nullopt;
      throw;
    }
  }

 private:
  members::CurrentUserReader& users_;
};

// The gateway client as the RFQ routes see it.
class RFQGateway final : public rfq::Gateway {
 public:
  explicit RFQGateway(b2bgateway::Client& client) : client_(client) {}
  std::string DeliveryState(const core::Context& ctx, std::string_view id) override {
    return client_.DeliveryState(ctx, id);
  }
  b2bgateway::Recipient FindByTaxID(const core::Context& ctx, std::string_view tax_id,
                                    std::string_view product) override {
    return client_.FindByTaxID(ctx, tax_id, product);
  }
  b2bgateway::Delivery Send(const core::Context& ctx, std::string_view type, std::string_view id,
                            std::string_view document, std::string_view installation) override {
    return client_.Send(ctx, type, id, document, installation);
  }
  b2bgateway::Status Status(const core::Context& ctx) override { return client_.Status(ctx); }

 private:
  b2bgateway::Client& client_;
};

// The RFQ store's gateway import as the client's receive call-back. A
// quotation the import refuses for its content (findings, other bytes under
// a stored id, another document type) is refused for good; anything else may
// pass at a later poll.
b2bgateway::ReceiveFunc GatewayImport(rfq::Store& store) {
  return [&store](const core::Context& ctx, const b2bgateway::Received& r) {
    rfq::GatewayQuotation q{r.Header.DocumentType, r.Header.DocumentID,
                            r.Header.Sender.OrganizationID, r.Header.Sender.InstallationID,
                            r.Document};
    try {
      store.ImportReplyFromGateway(ctx, q);
    } catch (const rfq::ReplyRejected& e) {
      std::string reason = e.Text();
      for (const exchange::FieldError& f : e.Fields()) reason += "; " + f.path + " " + f.code;
      throw core::Error(b2bgateway::ErrDocumentRefused, reason);
    } catch (const core::Error& e) {
      if (e.Is(rfq::ErrReplyConflict) || q.document_type != "quotation") {
        core::Error refused = e;
        refused.Add(b2bgateway::ErrDocumentRefused);
        throw refused;
      }
      throw;
    }
  };
}

// The business routes that both listeners' tables carry.
struct BusinessRoutes {
  httpserver::Handler current_user;
  httpserver::Handler members;
  const ai::ProviderSettingsRoutes& ai_settings;
  const pcces::diagnostics::Handler& pcces_diagnostics;
  precon::Store& precon;
  precon::Sources& sources;
  precon::SourceReader reader;
  precon::WorkItems& work_items;
  precon::Resources& resources;
  precon::Documents& documents;
  precon::AISuggestions& suggestions;
  std::shared_ptr<const precon::AIProvider> precon_ai;
  rfq::Store& rfq;
  rfq::IssuedStore& issued;
  subcontract::Store& subcontracts;
  rfq::GatewayStore& gateway_store;
  members::CurrentUserReader& users;
  rfq::Gateway& gateway;

  void Register(httpserver::Router& table) const {
    members::RegisterBusinessRoutes(table, current_user, members);
    ai_settings.Register(table);
    pcces_diagnostics.Register(table);
    precon::RegisterSources(table, sources, reader);
    precon::RegisterWorkItems(table, work_items, resources);
    precon::RegisterDocuments(table, documents, reader);
    precon::RegisterSuggestions(table, suggestions, precon_ai);
    precon::Register(table, precon, rfq, subcontracts);
    rfq::Register(table, rfq);
    rfq::RegisterReplies(table, rfq);
    rfq::RegisterIssued(table, issued);
    rfq::RegisterMergeAndPcces(table, rfq);
    rfq::RegisterGateway(table, gateway_store, users, gateway);
    subcontract::Register(table, subcontracts);
  }
};

// The local listener's business table: the business routes, then the routes
// served on the local listener only.
void RegisterLocalTable(httpserver::Router& table, const BusinessRoutes& business,
                        const companyconnection::Handler& connection,
                        softwareupdate::Handler& updates) {
  business.Register(table);
  members::RegisterLocalOnlyRoutes(table, business.members);
  connection.Register(table);
  updates.Register(table);
}

// Where the server's business stores differ from the route list's stand-ins.
struct BusinessSetup {
  std::shared_ptr<ai::ProviderSecretStore> ai_keys;
  ai::AdapterFactory agy;
  std::shared_ptr<const precon::AIProvider> precon_ai;
  precon::SourceReader reader;
  // The gateway client; received documents go to the RFQ store.
  std::function<std::unique_ptr<b2bgateway::Client>(rfq::Store&)> gateway;
};

ai::ProviderSettingsDeps AISettingsDeps(database::Pool& pool, members::Store& members_store,
                                        const BusinessSetup& setup) {
  ai::ProviderSettingsDeps deps;
  deps.store = std::make_shared<ai::ProviderConfigurationStore>(pool);
  deps.availability = std::make_shared<ai::ProviderConfigurationStore>(pool);
  deps.users = std::make_shared<AISettingsUsers>(members_store);
  deps.secrets = setup.ai_keys;
  deps.agy = setup.agy;
  deps.catalog = precon::SchemaCatalog;
  return deps;
}

// The stores and handlers behind the business routes. The server and the
// route list both build them here, so the API guide's list cannot drift from
// what is served.
struct BusinessStack {
  BusinessStack(database::Pool& pool, const core::Clock& clock, members::Store& members_store,
                companyconnection::PostgresBindingStore& bindings, const BusinessSetup& setup)
      : ai_settings(AISettingsDeps(pool, members_store, setup)),
        rfq_store(pool, clock, bindings),
        issued_store(pool, clock, rfq_store),
        subcontract_store(pool, rfq_store, issued_store, clock),
        precon_store(pool, clock),
        diagnostics_store(pool),
        diagnostics(diagnostics_store, clock),
        precon_sources(pool, clock),
        work_items(pool, clock),
        resources(pool, clock),
        reader(setup.reader),
        precon_documents(pool, clock),
        precon_suggestions(pool, clock),
        gateway(setup.gateway(rfq_store)),
        rfq_gateway(*gateway),
        gateway_store(pool, clock),
        routes{members::NewCurrentUserHandler(members_store),
               members::NewHandler(members_store),
               ai_settings,
               diagnostics,
               precon_store,
               precon_sources,
               reader,
               work_items,
               resources,
               precon_documents,
               precon_suggestions,
               setup.precon_ai,
               rfq_store,
               issued_store,
               subcontract_store,
               gateway_store,
               members_store,
               rfq_gateway} {}

  ai::ProviderSettingsRoutes ai_settings;
  rfq::Store rfq_store;
  rfq::IssuedStore issued_store;
  subcontract::Store subcontract_store;
  precon::Store precon_store;
  pcces::diagnostics::PostgresStore diagnostics_store;
  pcces::diagnostics::Handler diagnostics;
  precon::Sources precon_sources;
  precon::WorkItems work_items;
  precon::Resources resources;
  precon::SourceReader reader;
  precon::Documents precon_documents;
  precon::AISuggestions precon_suggestions;
  std::unique_ptr<b2bgateway::Client> gateway;
  RFQGateway rfq_gateway;
  rfq::GatewayStore gateway_store;
  BusinessRoutes routes;
};

// A connection that never pairs, for listing the routes.
class NoConnection final : public companyconnection::Connection {
 public:
  companyconnection::Status Status() const override { return {}; }
  companyconnection::Status StartPairing(const core::Context&) override {
    throw core::Error(companyconnection::ErrConnectorStartFailed);
  }
};

// The first-run data hook: a database without projects and packages gets the
// sample data once the setup has committed, before setup answers; an
// incomplete install is only logged.
localadmin::InitialDataHook WithSampleData(demo::Installer& installer) {
  return [&installer](const core::Context& ctx, database::Tx& tx) -> localadmin::SetupFinaliser {
    const bool fresh = tx.QueryRow(
                             "SELECT NOT EXISTS (SELECT 1 FROM precon.projects) AND "
                             "NOT EXISTS (SELECT 1 FROM rfq.packages)")
                           ->Bool(0);
    if (!fresh) return nullptr;
    return [&installer, ctx](const core::Error* commit_error) {
      if (commit_error != nullptr) throw *commit_error;
      try {
        // The request's context: a client that hangs up, or a stop past its
        // grace, ends the install (and kills its reader), as any import.
        installer.Install(ctx);
      } catch (const std::exception& e) {
        core::Logf("sample data was not fully installed: {}", e.what());
      }
    };
  };
}

// A setting that is a whole number from 1 to `most`; nothing when unset, or
// when it is anything else (logged), so the default stands.
std::optional<int64_t> PositiveSetting(const EnvLookup& env, std::string_view name, int64_t most) {
  std::string v = env(name);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > most) {
    core::Logf("{} is not a whole number from 1 to {}; the default is used", name, most);
    return std::nullopt;
  }
  return n;
}

}  // namespace

std::vector<std::string> LocalRoutePatterns() {
  // Stores over a pool that never connects: only the tables are read.
  database::Pool pool("postgres://127.0.0.1:1/none");
  const core::Clock& clock = core::SystemClock::Instance();
  members::Store members_store(pool, clock);
  companyconnection::PostgresBindingStore bindings(pool, clock, product::Current().code);
  companyconnection::MemorySecretStore connector_secrets;
  BusinessSetup setup;
  setup.ai_keys = ai::NewRuntimeProviderSecretStore(false);
  setup.precon_ai = precon::NewConfiguredAI(pool, nullptr);
  setup.gateway = [&](rfq::Store&) {
    b2bgateway::Config c;
    c.Pool = &pool;
    c.Bindings = &bindings;
    c.ConnectorSecrets = &connector_secrets;
    c.Product = std::string(b2bgateway::kProductRFQ);
    return b2bgateway::Client::New(std::move(c));
  };
  BusinessStack business(pool, clock, members_store, bindings, setup);
  softwareupdate::PostgresStateStore update_state(pool);
  std::unique_ptr<softwareupdate::Handler> updates =
      softwareupdate::NewProductionHandler("", ExecutablePath, &update_state, clock);
  NoConnection no_connection;
  companyconnection::Handler connection(no_connection);
  httpserver::Router table;
  RegisterLocalTable(table, business.routes, connection, *updates);
  std::vector<std::string> out = HealthRoutes(pool, 0)->Patterns();
  for (const std::string& p : localadmin::Handler::Patterns()) out.push_back(p);
  for (const std::string& p : table.Patterns()) out.push_back(p);
  return out;
}

servicehost::Config ServiceConfig() {
  return {"RFQ", {"Orvaling", "RFQ", "data", "logs", "api.log"}, kStages};
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

std::string PrepareDatabase(const core::Context& ctx, std::string_view mode,
                            std::string_view development_url,
                            const runtimeconfig::DatabaseURLResolver& resolve,
                            const migrations::MigrationFunc& migrate,
                            std::chrono::milliseconds answer_within) {
  std::string url = resolve(ctx, mode, development_url);
  if (mode == "installed") return url;
  AwaitDatabase(ctx, url, answer_within);
  std::int64_t version = migrate(ctx, url);
  core::Logf("database is at migration version {}", version);
  return url;
}

void RestoreSoftwareUpdates(const core::Context& ctx, softwareupdate::Handler& updates,
                            std::chrono::milliseconds limit) {
  WithinStartupLimit(
      ctx, limit, "restore software update state",
      [&](const core::Context& bounded) { updates.Restore(bounded); },
      [](const std::exception& e) {
        core::Logf("software update state restore failed: {}", e.what());
      });
}

std::string CloudflaredPath(bool installed, const std::string& configured,
                            const std::function<std::string()>& executable) {
  if (!installed || !configured.empty()) return configured;
  std::filesystem::path self = executable();
  if (!self.is_absolute()) {
    throw core::Error("application executable path is not absolute");
  }
  // No ".exe" on this platform.
  return (self.parent_path() / ".." / "connector" / "cloudflared")
      .lexically_normal()
      .string();
}

std::string ReaderPython(bool installed, const std::string& configured) {
  if (!configured.empty() || installed) return configured;
  return "python3";
}

precon::SourceReader ReaderSettings(const EnvLookup& env, bool installed,
                                    const std::string& data_dir) {
  precon::SourceReader r;
  r.Python = ReaderPython(installed, env("RFQ_IFC_PYTHON"));
  if (std::string v = env("RFQ_IFC_READER"); !v.empty()) r.Script = v;
  if (std::string v = env("RFQ_DOCUMENT_READER"); !v.empty()) r.DocumentScript = v;
  r.DataDir = data_dir;
  if (auto mib = PositiveSetting(env, "RFQ_READER_MEMORY_MIB", int64_t{1} << 30)) {
    r.MemoryLimit = static_cast<uint64_t>(*mib) << 20;
  }
  if (auto s = PositiveSetting(env, "RFQ_READER_CPU_SECONDS", int64_t{1} << 31)) r.CPULimit = std::chrono::seconds(*s);
  if (auto n = PositiveSetting(env, "RFQ_READER_OPEN_FILES", 1 << 20)) r.OpenFiles = static_cast<int>(*n);
  if (auto n = PositiveSetting(env, "RFQ_READER_CONCURRENCY", 1 << 16)) r.Concurrency = static_cast<int>(*n);
  if (auto n = PositiveSetting(env, "RFQ_READER_OUTPUT_LIMIT", int64_t{1} << 50)) {
    r.OutputLimit = static_cast<uint64_t>(*n);
  }
  return r;
}

std::chrono::milliseconds StopGrace(const EnvLookup& env, std::chrono::milliseconds fallback) {
  if (auto n = PositiveSetting(env, "RFQ_STOP_GRACE_SECONDS", kMaxStopGraceSeconds)) {
    return std::chrono::seconds(*n);
  }
  return fallback;
}

void WatchSourceFreeze(const core::Context& ctx, const std::string& data_dir,
                       const std::function<void()>& stop) {
  while (ctx.SleepFor(std::chrono::milliseconds(100))) {
    if (transferquarantine::SourceFrozen(data_dir).present ||
        transferquarantine::SourceBindingPresent(data_dir).present) {
      stop();
      return;
    }
  }
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw core::Error("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

void Run(const core::Context& parent, const std::function<void()>& ready,
         const RunOptions& options) {
  const EnvLookup env = options.env ? options.env : ProcessEnv();
  auto env_or = [&](std::string_view name, std::string_view fallback) {
    std::string v = env(name);
    return v.empty() ? std::string(fallback) : v;
  };

  auto [ctx, cancel] = parent.WithCancel();
  Tasks tasks;  // declared before the guard: joined after cancellation
  struct CancelOnExit {
    core::Context::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  const std::string mode = env("RFQ_RUNTIME_MODE");
  const bool installed = mode == "installed";

  const std::chrono::milliseconds db_limit = options.startup_database_timeout;
  std::string url = Stage("prepare database", [&] {
    return PrepareDatabase(
        ctx, mode, env("DATABASE_URL"),
        options.database_url ? options.database_url : runtimeconfig::DatabaseURL,
        migrations::Migrate, db_limit);
  });
  auto pool = Stage("create database pool",
                    [&] { return std::make_unique<database::Pool>(url); });
  struct ClosePool {
    database::Pool& pool;
    ~ClosePool() { pool.Close(); }
  } close_pool{*pool};

  const std::string data_dir = env_or("RFQ_DATA_DIR", "data");
  const bool online_blocked = OnlineFeaturesBlocked(data_dir);
  // What an interrupted import left behind (an unfinished upload) goes
  // before anyone can upload again; a live one (another server's, on the
  // same folder) is held and stays. While a transfer or freeze marker
  // stands the data folder is not ours to change.
  if (!online_blocked) {
    precon::SweepSourceFiles(ctx.WithTimeout(db_limit), *pool, data_dir);
  }

  const core::Clock& clock = core::SystemClock::Instance();

  // Software updates: not configured in development mode; while online
  // features are blocked the stored result is not restored and nothing is
  // checked.
  softwareupdate::PostgresStateStore update_state(*pool);
  std::unique_ptr<softwareupdate::Handler> updates =
      softwareupdate::NewProductionHandler(mode, ExecutablePath, &update_state, clock);
  // The scheduler uses the pool and the handler: it ends before they go.
  std::thread scheduler;
  struct JoinScheduler {
    core::Context::CancelFunc cancel;
    std::thread& thread;
    ~JoinScheduler() {
      if (thread.joinable()) {
        cancel();
        thread.join();
      }
    }
  } join_scheduler{cancel, scheduler};
  if (!online_blocked) {
    RestoreSoftwareUpdates(ctx, *updates, db_limit);
    scheduler = std::thread([&updates, ctx = ctx] {
      updates->RunScheduler(ctx, [](const core::Error& e) {
        core::Logf("software update scheduler failed: {}", e.Text());
      });
    });
  }
  members::Store members_store(*pool, clock);
  companyconnection::PostgresBindingStore bindings(*pool, clock, product::Current().code);
  auto connector_secrets = companyconnection::NewRuntimeSecretStore(installed);

  const std::string activation_endpoint = env("RFQ_CONNECTOR_ACTIVATION_ENDPOINT");

  // The AI provider key lives in the machine secret when installed, in
  // memory for the life of the process otherwise.
  std::shared_ptr<ai::ProviderSecretStore> ai_keys = ai::NewRuntimeProviderSecretStore(installed);
  BusinessSetup setup;
  setup.ai_keys = ai_keys;
  setup.agy = ai::AGYAdapterFactory();
  setup.precon_ai =
      precon::NewConfiguredAI(*pool, ai_keys, ai::DefaultAdapterFactory(ai::AGYAdapterFactory()));
  setup.reader = ReaderSettings(env, installed, data_dir);
  setup.gateway = [&](rfq::Store& rfq_store) {
    return Stage("configure B2B gateway", [&] {
      b2bgateway::Config c;
      c.Pool = pool.get();
      c.Bindings = &bindings;
      c.ConnectorSecrets = connector_secrets.get();
      c.ActivationEndpoint = activation_endpoint;
      c.Product = std::string(b2bgateway::kProductRFQ);
      c.Receive = GatewayImport(rfq_store);
      return b2bgateway::Client::New(std::move(c));
    });
  };
  BusinessStack stack(*pool, clock, members_store, bindings, setup);
  const BusinessRoutes& business = stack.routes;
  const precon::SourceReader& reader = stack.reader;
  std::unique_ptr<b2bgateway::Client>& gateway = stack.gateway;
  precon::Store& precon_store = stack.precon_store;
  precon::Sources& precon_sources = stack.precon_sources;
  precon::Documents& precon_documents = stack.precon_documents;
  rfq::Store& rfq_store = stack.rfq_store;
  rfq::IssuedStore& issued_store = stack.issued_store;
  subcontract::Store& subcontract_store = stack.subcontract_store;
  auto application = Spa(env_or("RFQ_WEB_DIR", "web/dist"));

  demo::DirFiles web_files(env_or("RFQ_WEB_DIR", "web/dist"));
  demo::DocumentImport import_document =
      [&precon_documents](const core::Context& c, const precon::SourceReader& r,
                          const core::Uuid& project, std::string_view kind, std::string_view name,
                          std::string_view content, std::string_view provider,
                          std::string_view label, std::string_view actor) {
        return precon_documents.ImportDocument(c, r, project, kind, name, content, provider,
                                               label, actor);
      };
  demo::Installer sample_data(demo::Stores{*pool, precon_store, precon_sources, import_document,
                                           rfq_store, issued_store, subcontract_store},
                              reader, web_files);
  localadmin::Store admin_store(*pool, clock, {.install_initial_data = WithSampleData(sample_data)});
  // The signed-in request's session row, read once for all its gates; the
  // project list, which every visit of the first page asks for, is read in
  // the same statement.
  SessionResolver session_rows(admin_store, members_store,
                               {{"/api/v1/precon/projects", precon::ProjectList()}});
  ActorLookup actor_lookup{
      [&session_rows](const core::Context& c, const core::Uuid& id) {
        return session_rows.CurrentUser(c, id).DisplayName;
      },
      &members::ErrUnauthenticated};
  // The acting-user step, behind the online-route gate while online features
  // are blocked; the same wrap serves both listeners' business tables.
  auto wrap_business = [online_blocked, actor_lookup](httpserver::Handler next) {
    return OnlineRouteGate(online_blocked, WithSessionActor(actor_lookup, std::move(next)));
  };

  // The public side: its route table and the router behind the tunnel.
  httpserver::Router public_routes;
  business.Register(public_routes);
  // The gateway's call-backs, served before sign-in.
  httpserver::Router pre_sign_in;
  pre_sign_in.Handle("POST /api/v1/b2b-gateway/enrollment",
                     OnlineRouteGate(online_blocked, gateway->EnrollmentHandler()));
  pre_sign_in.Handle("POST /api/v1/b2b-gateway/trigger",
                     OnlineRouteGate(online_blocked, gateway->TriggerHandler()));
  std::unique_ptr<auth::OAuthSessionSecretReader> session_secrets;
  if (installed) {
    session_secrets = std::make_unique<auth::MachineOAuthSessionSecretReader>();
  } else {
    session_secrets = std::make_unique<auth::UnavailableOAuthSessionSecretReader>();
  }
  auth::PostgresIdentityClaimer claimer(*pool, clock);
  publicruntime::PostgresLocalUserLoader local_users(*pool);
  publicruntime::Dependencies public_deps;
  public_deps.ActivationEndpoint = activation_endpoint;
  public_deps.ConnectorSecrets = connector_secrets.get();
  public_deps.Bindings = &bindings;
  public_deps.SessionSecrets = session_secrets.get();
  public_deps.Claimer = &claimer;
  public_deps.LocalUsers = &local_users;
  public_deps.CurrentUsers = &members_store;
  public_deps.PreAuth = pre_sign_in;
  public_deps.Business = public_routes;
  public_deps.WebApp = application;
  public_deps.WrapBusiness = wrap_business;
  publicruntime::Router public_router = publicruntime::NewRouter(std::move(public_deps));

  const std::string cloudflared = Stage("resolve cloudflared executable", [&] {
    return CloudflaredPath(installed, env("RFQ_CLOUDFLARED"), ExecutablePath);
  });
  // What the loopback public origin serves once the company connector runs.
  SourceFreezePublicRouter frozen_public_router(data_dir, public_router);
  // Watches the run's cancellation itself: its tunnel and public origin stop
  // at the same moment as the listener. Once the cloud reports the
  // installation active it enables the gateway.
  std::unique_ptr<companyconnection::Connector> connector =
      Stage("configure company connector", [&] {
        return companyconnection::NewConnectorWithPublicOriginRouter(
            ctx, bindings, activation_endpoint, cloudflared,
            [&gateway](const core::Context& c) { gateway->AutoEnable(c); },
            frozen_public_router, connector_secrets.get());
      });

  // The inbox poller uses the pool and the client: it ends before they go.
  std::thread poller;
  struct JoinPoller {
    core::Context::CancelFunc cancel;
    std::thread& thread;
    ~JoinPoller() {
      if (thread.joinable()) {
        cancel();
        thread.join();
      }
    }
  } join_poller{cancel, poller};
  if (!online_blocked) {
    WithinStartupLimit(ctx, db_limit, "restore company connection",
                       [&](const core::Context& bounded) { connector->Restore(ctx, bounded); });
    poller = std::thread([&gateway, ctx = ctx] { gateway->Run(ctx); });
    tasks.Start([data_dir, ctx = ctx, cancel = cancel] { WatchSourceFreeze(ctx, data_dir, cancel); });
  }

  companyconnection::Handler connection_routes(*connector);
  connection_routes.WithB2B([&gateway](const core::Context& c) {
    b2bgateway::B2BStatus s = gateway->ConnectionStatus(c);
    return companyconnection::B2BStatus{s.Stage, s.StopReason};
  });

  // The business routes, then the routes served on the local listener only.
  auto local_routes = std::make_shared<httpserver::Router>();
  RegisterLocalTable(*local_routes, business, connection_routes, *updates);

  auto sessions = Stage("create local administrator session manager",
                        [&] { return localadmin::SessionManager::NewRandom(clock); });
  localadmin::FailureLimiter limiter(clock);
  localadmin::Handler admin(session_rows, sessions, limiter,
                            [&connector] { return connector->CloudState(); });

  httpserver::Handler protected_api = session_rows.Scope(admin.Middleware(admin.TermsMiddleware(
      members::NewSystemMaintenanceGate(
          session_rows, wrap_business([local_routes](httpserver::Response& w,
                                                     httpserver::Request& r) {
            (*local_routes)(w, r);
          })))));
  httpserver::Handler local_auth = admin.AsHandler();

  const std::int64_t latest =
      Stage("load latest migration version", [] { return migrations::LatestVersion(); });
  auto health = HealthRoutes(*pool, latest);

  httpserver::Handler root = LocalOnly(SourceFreezeGate(
      data_dir,
      NewRootHandler(local_auth, protected_api,
                     [health](httpserver::Response& w, httpserver::Request& r) {
                       (*health)(w, r);
                     },
                     application)));

  const std::string address = env_or("RFQ_LISTEN", "127.0.0.1:18092");
  // A stop ends within the service manager's stop time whatever the clients
  // do: uploads still under way are answered 503 after a few seconds;
  // requests still running after the grace are cancelled (their readers
  // killed), so that one waiting on a database that never answers cannot
  // outlast it either.
  httpserver::ServerOptions server_options;
  server_options.stop_grace = StopGrace(env, options.stop_grace);
  httpserver::Server server(root, server_options);
  Stage("listen", [&] { server.Listen(address); });
  if (options.on_listen) options.on_listen(server.Addr());

  // Stops the server gracefully once the run is cancelled. It must end before
  // the server goes away, also when serving fails: the guard cancels and joins.
  std::thread stopper([&server, ctx = ctx] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    server.Shutdown();
  });
  struct JoinStopper {
    std::thread& thread;
    core::Context::CancelFunc cancel;
    ~JoinStopper() {
      cancel();
      thread.join();
    }
  } join_stopper{stopper, cancel};

  core::Logf("listening on http://{}", address);
  ready();
  std::exception_ptr serve_failed;
  try {
    Stage("serve", [&] { server.Serve(); });
  } catch (...) {
    serve_failed = std::current_exception();
  }
  // The connector began stopping with the cancellation; it gets 5 more
  // seconds once serving has ended.
  try {
    connector->Shutdown(core::Context().WithTimeout(std::chrono::seconds(5)));
  } catch (const std::exception& e) {
    core::Logf("company connector shutdown: {}", e.what());
  }
  if (serve_failed) std::rethrow_exception(serve_failed);
}

}  // namespace bidhall
