// Over HTTP: a work item is measured, decided and turned into a sheet line
// whose trace leads back to the decision; resources follow the decision.
#include <gtest/gtest.h>

#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/json/value.h"
#include "internal/precon/resources.h"
#include "internal/precon/routes.h"
#include "internal/precon/test_support.h"
#include "internal/precon/workitems.h"
#include "tests/dbtest/dbtest.h"

namespace precon {
namespace {

// One response, parsed afresh by each helper. Json and Data return values and not pointers,
// because the tree they read from is a temporary.
struct Answer {
  int status;
  std::string body;

  json::Value Json() const { return json::Parse(body); }
  std::string Code() const {
    json::Value v = Json();
    const json::Value* e = v.Find("error");
    // A success body has no "error" member and yields an empty code, so a test that expects an
    // error code fails on the comparison instead of on a null pointer.
    return e ? e->Find("code")->Text() : "";
  }
  // Needs a body with a "data" member; tests that go on to read the data mostly assert the status
  // first, so a refused request shows its body.
  json::Value Data() const { return *Json().Find("data"); }
  std::string At(std::string_view key) const { return Data().Find(key)->Text(); }
};

// Runs requests through the real router and services against the test database, in process and
// without a socket. The three services share one pool and one fake clock; only the receiver and
// the plan reader are fakes.
class WorkItemRoutesTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it has to be checked
    // here before the database pool is used.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_);
    items_ = std::make_unique<WorkItems>(DbPool(), clock_);
    resources_ = std::make_unique<Resources>(DbPool(), clock_);
    // Adds the project and sheet routes, which RegisterWorkItems does not provide and both tests
    // need for their starting data.
    Register(router_, *store_, rx_, plans_);
    RegisterWorkItems(router_, *items_, *resources_);
  }

  Answer Call(const std::string& method, const std::string& path,
              std::optional<std::string> body = std::nullopt) {
    httpserver::Request r(method, "/api/v1/precon/" + path);
    // Without a body no content type is set either, as for the GET and DELETE calls.
    if (body) {
      r.Header().Set("Content-Type", "application/json");
      r.SetBody(*body);
    }
    // Takes the place of a signed-in user: the handlers read this name through Actor(), and it
    // comes back as confirmedBy in the decision.
    r.SetContext(httpjson::WithActor(core::Context(), "Ann"));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body()};
  }

  // Members are destroyed in reverse order, so the router and its handlers go before the services
  // they point to, and the services before the clock.
  core::FakeClock clock_{testing::T0()};
  std::unique_ptr<Store> store_;
  std::unique_ptr<WorkItems> items_;
  std::unique_ptr<Resources> resources_;
  testing::FakeReceiver rx_;
  testing::FakePlanReader plans_;
  httpserver::Router router_;
};

TEST_F(WorkItemRoutesTest, MeasureDecideAddTrace) {
  std::string project = Call("POST", "projects", R"({"name":"Tower"})").At("id");
  std::string sheet = Call("POST", "projects/" + project + "/sheets", R"({"title":"S"})").At("id");

  Answer item = Call("POST", "projects/" + project + "/work-items",
                     R"({"id":"00000000-0000-0000-0000-000000000001","code":"A1",)"
                     R"("name":"Kerb","specification":"","unit":"m","dimension":"LENGTH",)"
                     R"("scope":"civil"})");
  ASSERT_EQ(item.status, 201) << item.body;
  std::string id = item.At("id");
  // The id sent in the body must not be adopted; the service assigns its own.
  EXPECT_NE(id, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(item.At("projectId"), project);
  Answer list = Call("GET", "projects/" + project + "/work-items");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Data().Items().size(), 1u);

  // The step is entered in mm while the item is measured in m, so the candidate is 1200 × 0.001 =
  // 1.2.
  Answer calc = Call("PUT", "work-items/" + id + "/draft",
                     R"({"steps":[{"kind":"MANUAL_ADD","purpose":"north","value":"1200",)"
                     R"("unit":"mm","reason":"drawing A-101"}]})");
  ASSERT_EQ(calc.status, 200) << calc.body;
  EXPECT_EQ(calc.body.substr(0, 9), R"({"data":{)");
  EXPECT_EQ(calc.At("candidate"), "1.2");
  // Compared as raw text, which also pins the order of the members. The step keeps the value and
  // unit as entered beside the converted amount.
  EXPECT_NE(calc.body.find(R"({"kind":"MANUAL_ADD","purpose":"north","value":"1200","unit":"mm",)"
                           R"("reason":"drawing A-101","inputValue":"1200","inputUnit":"mm",)"
                           R"("converted":"1.2","problems":[]})"),
            std::string::npos)
      << calc.body;
  EXPECT_EQ(Call("GET", "work-items/" + id + "/calculation").At("candidate"), "1.2");

  // No reason is sent. "1.20" equals the candidate 1.2 as a number, so the decision is accepted,
  // and the text is kept with its trailing zero.
  Answer decided = Call("POST", "work-items/" + id + "/decisions", R"({"adopted":"1.20"})");
  ASSERT_EQ(decided.status, 201) << decided.body;
  EXPECT_EQ(decided.Data().Find("version")->Text(), "1");
  EXPECT_EQ(decided.At("adopted"), "1.20");
  EXPECT_EQ(decided.At("confirmedBy"), "Ann");
  EXPECT_EQ(Call("GET", "work-items/" + id + "/decisions").Data().Items().size(), 1u);

  Answer line = Call("POST", "sheets/" + sheet + "/lines/from-decision",
                     R"({"workItemId":")" + id + R"("})");
  ASSERT_EQ(line.status, 201) << line.body;
  // A line made from a decision can be traced at revision 1 straight away.
  Answer trace = Call("GET", "lines/" + line.At("id") + "/revisions/1/trace");
  ASSERT_EQ(trace.status, 200) << trace.body;
  EXPECT_EQ(trace.At("lineQuantity"), "1.20");
  // Kept in a local because decision and step point into this tree; pointers into the temporary
  // from trace.Data() would dangle.
  json::Value data = trace.Data();
  EXPECT_EQ(data.Find("workItem")->Find("id")->Text(), id);
  const json::Value* decision = data.Find("decision");
  EXPECT_EQ(decision->Find("version")->Text(), "1");
  // The trace carries the steps behind the decision, so the reason given in the draft can still be
  // read from the sheet line.
  const json::Value* step = &decision->Find("calculation")->Find("steps")->Items().at(0);
  EXPECT_EQ(step->Find("converted")->Text(), "1.2");
  EXPECT_EQ(step->Find("reason")->Text(), "drawing A-101");

  // Resources rest on the decision.
  Answer added = Call("POST", "work-items/" + id + "/resources",
                      R"({"resource":{"category":"MATERIAL","name":"Kerb stone",)"
                      R"("specification":"","resourceUnit":"pcs","perWorkUnit":"2",)"
                      R"("adjustments":[{"kind":"WASTE_PERCENT","value":"10","unit":"",)"
                      R"("rounding":"","source":"","note":""}]}})");
  ASSERT_EQ(added.status, 201) << added.body;
  std::string resource = added.At("id");
  Answer resources = Call("GET", "work-items/" + id + "/resources");
  ASSERT_EQ(resources.status, 200);
  // Held in a local for the same reason: preview refers into it.
  json::Value listed = resources.Data();
  const json::Value& preview = *listed.Items().at(0).Find("preview");
  // The base is the decided quantity times the amount per unit of work, 1.20 × 2 = 2.4. The 10
  // percent waste then makes 2.4 × 1.1 = 2.64.
  EXPECT_EQ(preview.Find("base")->Text(), "2.4");
  EXPECT_EQ(preview.Find("defaultAmount")->Text(), "2.64");
  // 3 differs from the default amount 2.64, so an empty reason is refused; the same request with a
  // reason passes below.
  EXPECT_EQ(Call("POST", "resources/" + resource + "/confirm",
                 R"({"adopted":"3","adoptedUnit":"pcs","reason":""})")
                .Code(),
            "REASON_REQUIRED");
  EXPECT_EQ(Call("POST", "resources/" + resource + "/confirm",
                 R"({"adopted":"3","adoptedUnit":"pcs","reason":"whole stones"})")
                .status,
            200);
  Answer from = Call("POST", "sheets/" + sheet + "/lines/from-resource",
                     R"({"resourceId":")" + resource + R"("})");
  ASSERT_EQ(from.status, 201) << from.body;
  Answer groups = Call("GET", "projects/" + project + "/resource-groups");
  // Compares the whole body, so an empty result has to be an empty array and not null, and the
  // closing newline is pinned too.
  EXPECT_EQ(groups.body, "{\"data\":[]}\n");
  // A resource that has been confirmed and put on a sheet can still be changed, and then removed.
  EXPECT_EQ(Call("PUT", "resources/" + resource,
                 R"({"resource":{"category":"MATERIAL","name":"Kerb stone",)"
                 R"("resourceUnit":"pcs","perWorkUnit":"3"}})")
                .status,
            200);
  EXPECT_EQ(Call("DELETE", "resources/" + resource).status, 200);
  // The second removal finds nothing: deleting is not silently repeatable.
  EXPECT_EQ(Call("DELETE", "resources/" + resource).Code(), "NOT_FOUND");
}

TEST_F(WorkItemRoutesTest, Errors) {
  std::string project = Call("POST", "projects", R"({"name":"Tower"})").At("id");
  std::string sheet = Call("POST", "projects/" + project + "/sheets", R"({"title":"S"})").At("id");
  // This item gets no draft and no decision. The REASON_REQUIRED and NO_DECISION rows, and the
  // pending resource at the end, depend on that.
  std::string id =
      Call("POST", "projects/" + project + "/work-items",
           R"({"name":"Slab","unit":"m³","dimension":"VOLUME"})")
          .At("id");
  // Well formed but naming nothing, so it gets past parsing and shows the 404 answers; "nope"
  // fails earlier with 400.
  const std::string unknown = core::Uuid::New().String();
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    int status;
    const char* code;
  };
  // Three kinds of refusal: 400 for a request that cannot be read, 404 for an id that names
  // nothing and 422 for content that breaks a rule. A metre unit with dimension AREA reads well
  // but is refused as 422. An unknown resource sent to from-resource answers 422 NO_DECISION,
  // whereas from-decision without an id answers 404.
  const Case cases[] = {
      {"POST", "projects/" + project + "/work-items",
       R"({"name":"x","unit":"m","dimension":"AREA"})", 422, "VALIDATION_ERROR"},
      {"POST", "projects/" + unknown + "/work-items",
       R"({"name":"x","unit":"m","dimension":"LENGTH"})", 404, "NOT_FOUND"},
      {"POST", "projects/" + project + "/work-items", R"({"name":"x","extra":1})", 400,
       "INVALID_REQUEST"},
      {"POST", "projects/" + project + "/work-items", R"({"id":"nope"})", 400, "INVALID_REQUEST"},
      {"GET", "work-items/nope/calculation", std::nullopt, 400, "INVALID_REQUEST"},
      {"GET", "work-items/" + unknown + "/calculation", std::nullopt, 404, "NOT_FOUND"},
      {"PUT", "work-items/" + id + "/draft", R"({"steps":[{"kind":"MANUAL_ADD","value":"1,5",)"
                                             R"("unit":"m³","reason":"r"}]})",
       422, "VALIDATION_ERROR"},
      {"PUT", "work-items/" + id + "/draft", R"({"steps":[{"kind":"INCLUDE","bogus":1}]})", 400,
       "INVALID_REQUEST"},
      {"PUT", "work-items/" + id + "/draft", R"({"steps":[{"kind":"INCLUDE","observationId":"x"}]})",
       400, "INVALID_REQUEST"},
      {"POST", "work-items/" + id + "/decisions", R"({"adopted":"1"})", 422, "REASON_REQUIRED"},
      {"POST", "work-items/" + id + "/decisions", R"({"adopted":"1e3","reason":"r"})", 422,
       "VALIDATION_ERROR"},
      {"POST", "sheets/" + sheet + "/lines/from-decision", R"({"workItemId":")" + id + R"("})",
       422, "NO_DECISION"},
      {"POST", "sheets/" + sheet + "/lines/from-decision", "{}", 404, "NOT_FOUND"},
      {"GET", "lines/" + unknown + "/revisions/x/trace", std::nullopt, 400, "INVALID_REQUEST"},
      {"GET", "lines/" + unknown + "/revisions/1/trace", std::nullopt, 404, "NOT_FOUND"},
      {"POST", "work-items/" + id + "/resources",
       R"({"resource":{"category":"MATERIAL","name":"x","resourceUnit":"kg",)"
       R"("adjustments":[{"kind":"PACKAGE","value":"0","unit":"bag","rounding":"CEIL"}]}})",
       422, "VALIDATION_ERROR"},
      {"POST", "work-items/" + unknown + "/resources",
       R"({"resource":{"category":"MATERIAL","name":"x","resourceUnit":"kg"}})", 404,
       "NOT_FOUND"},
      {"POST", "sheets/" + sheet + "/lines/from-resource", R"({"resourceId":")" + unknown + R"("})",
       422, "NO_DECISION"},
      {"POST", "resources/" + unknown + "/confirm", R"({"adopted":"1","adoptedUnit":"kg"})", 404,
       "NOT_FOUND"},
      {"GET", "work-items/" + unknown + "/resources", std::nullopt, 404, "NOT_FOUND"},
  };
  // The rows share one project and one item. Each expects a refusal, so a row that wrongly
  // succeeded could also upset the rows after it.
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.method << " " << c.path;
  }
  // A resource of an undecided work item waits for the decision.
  std::string resource = Call("POST", "work-items/" + id + "/resources",
                              R"({"resource":{"category":"LABOR","name":"Crew",)"
                              R"("resourceUnit":"h","perWorkUnit":"1"}})")
                             .At("id");
  // The amount, unit and reason are all given, so the missing decision on the work item is what
  // holds the confirmation back.
  Answer pending = Call("POST", "resources/" + resource + "/confirm",
                        R"({"adopted":"1","adoptedUnit":"h","reason":"r"})");
  EXPECT_EQ(pending.status, 422);
  EXPECT_EQ(pending.Code(), "RESOURCE_PENDING");
}

}  // namespace
}  // namespace precon
