/*
 * Registers the HTTP handlers on one area, which gives them a common path prefix, error table and
 * error style. A handler reads its input from the call, passes it to the store or to PreviewPcces,
 * and returns a Reply. The handlers that touch the store capture a raw pointer to it and hold no
 * other state between requests.
 */
#include "internal/rfq/pcces_routes.h"

#include "internal/platform/httpjson/area.h"
#include "internal/rfq/pcces.h"
#include "internal/rfq/routes.h"

namespace rfq {
namespace {

using httpjson::Call;
using httpjson::Reply;
using Match = json::ObjectReader::Match;

// A null entry becomes a default-constructed id and keeps its place in the list; other non-strings
// are refused before Parse.
core::Uuid ReadNodeId(const json::Value& v) {
  if (v.IsNull()) return core::Uuid();
  if (!v.IsString())
    throw core::Error(json::ErrDecode, "json: nodeIds: want a string");
  return core::Uuid::Parse(v.Text());
}

}  // namespace

void RegisterMergeAndPcces(httpserver::Router& router, Store& store) {
  Store* s = &store;
  httpjson::Area area(router, {"/api/v1/rfq/", ErrorTable(),
                               httpjson::ErrorStyle::kEnvelope, "rfq"});

  area.Post("packages/{packageId}/merge", [s](Call& c) {
    core::Uuid id = c.Id("packageId");
    int64_t revision = 0;
    std::vector<core::Uuid> nodes;
    c.Object(
        {"revision", "nodeIds"},
        [&](const json::ObjectReader& o) {
          // Without a revision 0 is passed on, and without a list nodes stays empty; MergeLines
          // gets both as they are.
          revision = o.Int("revision").value_or(0);
          if (const json::Value* list = o.Array("nodeIds")) {
            for (const json::Value& item : list->Items())
              nodes.push_back(ReadNodeId(item));
          }
        },
        Match::kCaseInsensitive);
    s->MergeLines(c.Context(), revision, nodes, id);
    return Reply::Null();
  });

  area.Post("pcces/budget-preview", [](Call& c) {
    std::string content = ReadUpload(c.Req(), true).content;
    return Reply::Data(200, PreviewPcces(content));
  });

  area.Post("pcces/dictionary", [s](Call& c) {
    std::string content = ReadUpload(c.Req(), true).content;
    int64_t imported = s->ImportPccesDictionary(c.Context(), content);
    // Counted after the import, so total covers the codes just stored.
    int64_t total = s->CountPccesCodes(c.Context());
    return Reply::Data(200, [imported, total](json::Writer& out) {
      out.BeginObject()
          .Key("imported")
          .Int(imported)
          .Key("total")
          .Int(total)
          .EndObject();
    });
  });

  area.Get("pcces/dictionary", [s](Call& c) {
    std::string q = c.Query("q");
    if (q.empty()) {
      // An empty q asks for the dictionary's size instead of a search.
      int64_t total = s->CountPccesCodes(c.Context());
      return Reply::Data(200, [total](json::Writer& out) {
        out.BeginObject().Key("total").Int(total).EndObject();
      });
    }
    // Copies of the writer lambda share this one list and keep it alive.
    auto codes = std::make_shared<std::vector<PccesCode>>(
        s->SearchPccesCodes(c.Context(), q));
    return Reply::Data(200, [codes](json::Writer& out) {
      out.BeginObject().Key("codes").BeginArray();
      for (const PccesCode& code : *codes) Write(out, code);
      out.EndArray().EndObject();
    });
  });
}

}  // namespace rfq
