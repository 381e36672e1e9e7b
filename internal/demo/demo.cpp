/*
 * Fills a fresh database with one worked example by calling the stores in the order a user would.
 * Install creates the project, imports the sample files when the reader is available, then
 * records, confirms and freezes three demand lines and hands one over as a draft package.
 * Subcontract completes that package, issues it to four suppliers and adds contact events and two
 * replies built by DemoManualReply. Each step feeds ids or revisions to the next, so the order is
 * fixed. The steps share no enclosing transaction, and errors from file reads, imports and the
 * hand-over are wrapped with the name of the step.
 */
#include "internal/demo/demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/core/unique_fd.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/replies.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kActor = "admin";
constexpr std::string_view kProject = "示範－獨棟住宅新建工程";
constexpr std::string_view kRevisionLabel = "A 版";
constexpr std::string_view kAttachment = "samples/sample-spec.docx";

// The kind picks the import: "IFC" goes to ImportIFC, and other kinds are passed through to
// import_document unchanged.
struct Sample {
  std::string_view kind, path, provider;
};
constexpr Sample kSamples[] = {
    {"IFC", "samples/sample-house.ifc", "示範建築師事務所"},
    {"LIST", "samples/sample-list.xlsx", "示範營造工務"},
    {"DOCX", "samples/sample-structured-demand.docx", "示範建築師事務所"},
    {"SPEC", "samples/sample-spec.docx", "示範建築師事務所"},
};

struct SampleLine {
  std::string_view level, name, specification, unit, quantity, scope;
};
constexpr SampleLine kLines[] = {
    {"RESOURCE", "模板", "柱梁板模板", "m²", "600", "1F 模板組立與拆除"},
    {"RESOURCE", "鋼筋綁紮", "SD420", "t", "45", "1F 鋼筋加工綁紮"},
    {"WORK_ITEM", "屋頂防水", "水性防水塗料三道", "m²", "120", "屋頂連工帶料"},
};
// Must equal the name of one entry in kLines. Install finds the id to hand over by this match, and
// without one the id would stay default-constructed.
constexpr std::string_view kHandedOver = "屋頂防水";

// Sample contacts; contact 2 also names supplier 2's crew.
constexpr std::string_view kContact1 = "林志明";
constexpr std::string_view kContact2 = "陳建宏";
constexpr std::string_view kContact3 = "王美玲";
constexpr std::string_view kContact4 = "張家豪";
// Eight digits with a valid check digit (weights 1,2,1,2,1,2,4,1).
constexpr std::string_view kSupplierTaxId = "24680132";
constexpr std::string_view kBuyerTaxId = "53124682";

// The order matters. IssueRound picks these by index 0 to 3, and Subcontract then pairs docs[0] to
// docs[3] with kContact1 to kContact4. Moving an entry means moving its contact events and replies
// too.
std::vector<rfq::Party> Suppliers() {
  auto party = [](std::string name, std::string_view tax_id, std::string_view contact) {
    return rfq::Party{std::move(name), std::string(tax_id), std::string(contact), "", ""};
  };
  return {party("示範－甲防水工程有限公司", kSupplierTaxId, kContact1),
          party("示範－" + std::string(kContact2) + "防水工班", "", kContact2),
          party("示範－乙防水材料行", "", kContact3),
          party("示範－丁工程行", "", kContact4)};
}

constexpr std::string_view kNote =
    "分包類型：包工包料\n"
    "包含：屋頂防水塗料三道、伸縮縫處理\n"
    "排除：屋頂排水管\n"
    "與其他分包的介面：屋頂板完成後進場\n"
    "本公司供給：施工用水電\n"
    "應附文件：施工計畫、材料型錄";

// "%s: %w" with the cause's kinds kept.
core::Error Wrapped(std::string step, const std::exception& cause) {
  return core::Error::Wrap(step, cause);
}

// The calendar date of an instant at a fixed offset east of UTC.
std::chrono::year_month_day DateAt(core::Time t, std::chrono::seconds offset) {
  // The offset is added before rounding down to days, so the result is the local date and not the
  // UTC one. For example, 2026-01-01 18:00 UTC with eight hours added is 02:00 on 2 January.
  auto local = std::chrono::time_point_cast<std::chrono::seconds>(t) + offset;
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local)};
}

std::string DateText(const std::chrono::year_month_day& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Appends the ids of LINE nodes depth first, in document order. A LINE is a leaf here and its
// children are not looked at; another node type without children adds nothing. Ids found before a
// malformed node stay in `ids` when this throws.
void CollectLines(const json::Value& nodes, std::vector<std::string>& ids) {
  if (!nodes.IsArray()) throw core::Error(json::ErrDecode, "json: member \"nodes\": want an array");
  for (const json::Value& n : nodes.Items()) {
    if (!n.IsObject()) throw core::Error(json::ErrDecode, "json: node: want an object");
    const json::Value* type = n.Find("nodeType");
    if (type == nullptr || !type->IsString()) {
      throw core::Error(json::ErrDecode, "json: member \"nodeType\": want a string");
    }
    if (type->Text() == "LINE") {
      const json::Value* id = n.Find("id");
      if (id == nullptr || !id->IsString()) {
        throw core::Error(json::ErrDecode, "json: member \"id\": want a string");
      }
      ids.push_back(id->Text());
    } else if (const json::Value* children = n.Find("children"); children != nullptr) {
      CollectLines(*children, ids);
    }
  }
}

}  // namespace

// Checks the path part by part before touching the disk, then reads the whole file into memory.
// Messages carry the relative path, not the root.
std::string DirFiles::ReadFile(std::string_view path) {
  // Only plain relative paths below the root.
  bool bad = path.empty() || path.front() == '/';
  // Runs while start <= size, so a trailing slash is caught as well. For "samples/" (8 characters)
  // the first part ends at 7, start becomes 8, and the part from there is empty, which refuses the
  // path.
  for (size_t start = 0; !bad && start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A NUL would end the C string given to open early, so the file opened would not be the one
    // named.
    bad = part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos;
    start = end + 1;
  }
  if (bad) throw core::Error(core::ErrInvalidInput, fmt::format("open {}: invalid argument", path));
  const std::string full = root_ + "/" + std::string(path);
  core::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) throw core::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw core::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    // Zero means end of file. A short read does not, so the loop goes on until it sees zero.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Takes the line ids and the supplier name from the issued document itself, so the reply refers to
// the ids that were really issued. Throws when the supplier name or the nodes are missing; an
// empty nodes array gives a reply without lines.
rfq::ManualReplyInput DemoManualReply(std::string_view issued_json, std::string_view unit_price,
                                      const core::ZonedTime& received_at) {
  json::Value doc = json::Parse(issued_json);
  const json::Value* supplier = doc.Find("supplier");
  const json::Value* name = supplier != nullptr ? supplier->Find("name") : nullptr;
  if (name == nullptr || !name->IsString()) {
    throw core::Error(json::ErrDecode, "json: member \"supplier\": want an object with a name");
  }
  const json::Value* nodes = doc.Find("nodes");
  if (nodes == nullptr) throw core::Error(json::ErrDecode, "json: missing member \"nodes\"");
  std::vector<std::string> line_ids;
  CollectLines(*nodes, line_ids);

  rfq::ManualReplyInput in;
  in.channel = "EMAIL";
  in.contact_name = name->Text();
  in.source_note = "示範資料：廠商以 Email 提供逐項單價，由詢價方登錄。";
  in.received_at = received_at;
  in.price_basis = "TAX_EXCLUSIVE";
  // The date is taken at the machine's own offset for that instant, not at the offset carried by
  // received_at. A reply received on 31 January 2026 is valid until 28 February.
  in.valid_until = DateText(rfq::OneCalendarMonthAfter(
      DateAt(received_at.instant, core::InLocalZone(received_at.instant).offset)));
  for (std::string& id : line_ids) {
    in.lines.push_back(rfq::ManualLineInput{std::move(id), "QUOTED", std::string(unit_price), "", ""});
  }
  return in;
}

void Installer::Install(const core::Context& ctx) {
  precon::Project project = s_.precon.CreateProject(ctx, kProject);

  if (reader_.Available()) {
    for (const Sample& sample : kSamples) {
      std::string content;
      // Reading and importing have separate handlers, so the message tells a missing file ("read
      // ...") from one that the import rejected ("import ...").
      try {
        content = files_.ReadFile(sample.path);
      } catch (const std::exception& e) {
        throw Wrapped(fmt::format("read {}", sample.path), e);
      }
      try {
        if (sample.kind == "IFC") {
          s_.sources.ImportIFC(ctx, reader_, project.id, "示範－獨棟住宅.ifc", content,
                               sample.provider, kRevisionLabel, kActor);
        } else {
          // Drops the leading folder: "samples/sample-list.xlsx" becomes "sample-list.xlsx".
          // Without a slash, find gives npos, which plus 1 wraps to 0 and keeps the whole path.
          std::string_view file_name = sample.path.substr(sample.path.find('/') + 1);
          s_.import_document(ctx, reader_, project.id, sample.kind, file_name, content,
                             sample.provider, kRevisionLabel, kActor);
        }
      } catch (const std::exception& e) {
        throw Wrapped(fmt::format("import {}", sample.path), e);
      }
    }
  }

  precon::SheetSummary sheet = s_.precon.CreateSheet(ctx, project.id, "示範－屋頂與結構分包需求");
  core::Uuid handed_over;
  for (const SampleLine& l : kLines) {
    precon::LineInput in{std::string(l.level), std::string(l.name), std::string(l.specification),
                         std::string(l.unit), std::string(l.quantity), std::string(l.scope)};
    core::Uuid id = s_.precon.AddLine(ctx, sheet.id, in);
    s_.precon.ConfirmLine(ctx, kActor, id);
    if (l.name == kHandedOver) handed_over = id;
  }
  // Taken after every line has been added and confirmed; the transfer below refers to the sheet by
  // this revision number.
  int32_t revision = s_.precon.CreateSheetRevision(ctx, kActor, sheet.id);

  std::optional<core::Uuid> package_id;
  try {
    // The "120" is the full quantity of the handed-over line in kLines, so the two belong
    // together.
    precon::Delivery d = s_.precon.InitiateTransfer(
        ctx, sheet.id, revision, {precon::Selection{handed_over, "120"}}, kActor, s_.rfq);
    // A refusal by the receiving side comes back inside the delivery instead of being thrown.
    // Throwing it here, within the try, gives it the same prefix as other hand-over failures.
    if (d.receiver_error) throw *d.receiver_error;
    package_id = d.result.draft_package_id;
  } catch (const std::exception& e) {
    throw Wrapped("hand over demo line", e);
  }
  if (!package_id) {
    throw core::Error("hand over demo line: the hand-over made no draft package");
  }
  Subcontract(ctx, *package_id);
}

void Installer::Subcontract(const core::Context& ctx, const core::Uuid& package_id) {
  rfq::Party buyer = s_.rfq.BuyerProfile(ctx);
  // Scope guard for the temporary buyer. It does nothing while pool is null; once set, its
  // destructor deletes the profile on normal return and on an exception alike. Errors are
  // swallowed because an exception leaving a destructor would end the program.
  struct RemoveBuyer {
    database::Pool* pool = nullptr;
    ~RemoveBuyer() {
      if (pool == nullptr) return;
      try {
        // A fresh context: the removal must run even when the install's own
        // context has ended.
        pool->WithConn(core::Context(), [](database::Conn& c) {
          c.Exec("DELETE FROM rfq.buyer_profile");
        });
      } catch (...) {
      }
    }
  } remove_buyer;
  // An empty name is taken as no stored profile. A profile that already exists is used as it is
  // and left in place.
  if (buyer.name.empty()) {
    s_.rfq.SaveBuyerProfile(
        ctx, rfq::Party{"示範營造股份有限公司", std::string(kBuyerTaxId), "", "", ""});
    // Set only after the save has succeeded, so the guard deletes nothing that this call did not
    // store.
    remove_buyer.pool = &s_.pool;
  }

  const core::Time now = clock_.Now();
  rfq::Package package = s_.rfq.GetPackage(ctx, package_id);
  // Starts from the stored input, which keeps the nodes made by the hand-over; the code below
  // replaces chosen fields only.
  rfq::PackageInput in = package.input;
  in.title = "示範－屋頂防水工程";
  in.project_name = std::string(kProject);
  in.reply_due_at = now + std::chrono::hours(24 * 14);
  in.requested_valid_days = 30;
  in.payment_terms = "完工驗收後 30 天付款";
  in.delivery_terms = "含運至工地";
  for (rfq::Node& n : in.nodes) n.item_kind = "MATERIAL_AND_LABOR";
  in.suppliers = Suppliers();
  in.note = std::string(kNote);
  s_.rfq.SavePackage(ctx, package_id, package.revision, in);

  std::string attachment;
  try {
    // Read after the package is saved, so a missing file leaves a complete package without an
    // attachment, not yet registered as a subcontract.
    attachment = files_.ReadFile(kAttachment);
  } catch (const std::exception& e) {
    throw Wrapped("read demo attachment", e);
  }
  s_.rfq.AddAttachment(ctx, package_id, "示範－屋頂防水規範.docx",
                       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                       attachment);

  package = s_.rfq.GetPackage(ctx, package_id);
  s_.subcontracts.Register(ctx, package_id, "MATERIAL_AND_LABOR", kActor);
  // The revision comes from the package read again after saving and attaching, not from the copy
  // loaded at the start. The indices select all four entries of Suppliers().
  std::vector<rfq::IssuedDocument> docs = s_.subcontracts.IssueRound(
      ctx, package_id, package.revision, {0, 1, 2, 3}, true, std::string(kActor));
  // The code below indexes docs[0] to docs[3] directly, so another count must stop here.
  if (docs.size() != 4) {
    throw core::Error(fmt::format("issue demo round: {} documents instead of 4", docs.size()));
  }

  // One clock reading serves all events; the offsets in seconds set their order within each
  // document.
  const core::Time t = clock_.Now();
  auto at = [&](int seconds) { return core::InLocalZone(t + std::chrono::seconds(seconds)); };
  // Without a follow_up the event is marked as not updating the follow-up date; passing one sets
  // both the mark and the date.
  auto contact = [&](const rfq::IssuedDocument& doc, std::string_view kind,
                     std::string_view channel, std::string_view name, int seconds,
                     std::string_view note, std::optional<std::string> follow_up = std::nullopt) {
    rfq::ContactEventInput e;
    e.kind = kind;
    e.channel = channel;
    e.contact_name = name;
    e.note = note;
    e.occurred_at = at(seconds);
    e.update_follow_up = follow_up.has_value();
    e.next_follow_up_on = std::move(follow_up);
    s_.issued.AddContactEvent(ctx, std::string(kActor), doc.document_id, e);
  };

  contact(docs[0], "SENT", "PHONE", kContact1, 0, "示範：電話說明屋頂防水分包範圍並約定回價。");
  contact(docs[0], "INFO_REQUESTED", "PHONE", kContact1, 1,
          "示範：廠商要求補屋頂詳圖與伸縮縫做法。");
  contact(docs[0], "INFO_PROVIDED", "EMAIL", kContact1, 2,
          "示範：已用 Email 補送詳圖與伸縮縫說明。");

  struct Reply {
    const rfq::IssuedDocument& doc;
    std::string_view price;
    int seconds;
    bool by_phone;
  };
  // The offsets place each reply after that document's contacts: 3 follows 0, 1 and 2 for docs[0],
  // and 1 follows the single call at 0 for docs[1].
  for (const Reply& r : {Reply{docs[0], "380", 3, false}, Reply{docs[1], "350", 1, true}}) {
    if (r.by_phone) {
      contact(r.doc, "SENT", "PHONE", kContact2, 0, "示範：電話詢問屋頂防水分包價格。");
    }
    rfq::ManualReplyInput reply =
        DemoManualReply(s_.issued.IssuedContent(ctx, r.doc.document_id), r.price, at(r.seconds));
    // The phone reply reuses the email form and overrides what differs. Its validity date is
    // cleared to agree with the note, which says that none was given.
    if (r.by_phone) {
      reply.channel = "PHONE";
      reply.contact_name = std::string(kContact2);
      reply.source_note = "示範資料：" + std::string(kContact2) +
                          "於電話中逐項口述單價，未提供報價有效期限，由詢價方登錄。";
      reply.valid_until.clear();
    }
    s_.rfq.RecordManualReply(ctx, std::string(kActor), r.doc.document_id, reply);
  }

  contact(docs[2], "SENT", "PHONE", kContact3, 0, "示範：電話邀請乙防水材料行報價。");
  contact(docs[2], "DECLINED", "PHONE", kContact3, 1, "示範：目前工班排滿，無法在要求的工期進場。");

  contact(docs[3], "SENT", "PHONE", kContact4, 0, "示範：已電話詢價，待對方確認可承作時間。");
  // The follow-up date uses a fixed eight hours east of UTC, whatever the machine's zone, unlike
  // the validity date in DemoManualReply.
  contact(docs[3], "SENT", "LINE", kContact4, 1,
          "示範：已用 LINE 補傳進場需求，請對方今日回覆可承作時間。",
          DateText(DateAt(t, std::chrono::hours(8))));
}

}  // namespace demo
