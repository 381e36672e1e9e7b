/*
 * Pins the exact JSON text JobJSON writes for a small hand-built job, then feeds that text to
 * ParseJob to see that the job survives the trip. SmallJob builds a fresh job for both tests, so
 * neither depends on the other. The second test edits the written text to check that parsing is
 * strict about member names.
 */
#include "platform/pcces/diagnostics/job_json.h"

#include <gtest/gtest.h>

#include "internal/platform/core/rfc3339.h"

namespace pcces::diagnostics {
namespace {

Job SmallJob() {
  Job job;
  job.ID = core::Uuid::Parse("0b6c1c4e-9f5a-4d47-8a53-1f3c2f7e9a10");
  job.Revision = 2;
  job.SourceName = "budget.xml";
  job.DictionaryName = "dict.xml";
  job.CreatedAt = core::ParseRFC3339("2026-12-17T01:02:03.5Z").instant;
  job.SourceSHA256 = "aa";
  job.DictionarySHA256 = "bb";
  job.DictionaryVersion = " v1 ";
  job.DocumentType = "budget";
  // FitRatio is listed first here but CorrectRatio comes first in the expected text. The spaces in
  // " 1 " must come through untrimmed.
  job.HistoricalRates = {{"FitRatio", "0.9"}, {"CorrectRatio", " 1 "}};
  job.Complete = false;
  job.Limitations = {"OFFICIAL_RATES_NOT_VALIDATED", "UNRECOGNIZED_STRUCTURE"};
  Row row;
  row.ID = "row-1";
  row.Section = "DetailList";
  row.Position = "/ETenderSheet[1]/DetailList[1]/PayItem[1]";
  row.Code = "M01";
  row.Name = "水泥<袋>";
  row.Unit = "包";
  row.Status = "NEEDS_REVIEW";
  row.Reasons = {"VALUES_DIFFER"};
  row.Candidates = {{"dictionary-3", "M01", "水泥", "", "TEXT_HINT"}};
  job.Rows = {row, Row{"row-2", "ResourceList", "/p", "", "", "", "NOT_COVERED",
                      {"SOURCE_NOT_COVERED"}, {}}};
  // The first decision is written without note and replaceUnit, the second without candidateId and
  // replaceName: empty or false members of a decision are left out.
  job.Decisions = {{"row-1", "ACCEPT_CANDIDATE", "dictionary-3", "", true,
                    false, false},
                   {"row-2", "SPECIAL_ITEM", "", "keep", false, false, false}};
  return job;
}

TEST(JobJSON, WritesMembersInOrderAndReadsBack) {
  const Job job = SmallJob();
  const std::string text = JobJSON(job);
  EXPECT_EQ(
      text,
      R"({"id":"0b6c1c4e-9f5a-4d47-8a53-1f3c2f7e9a10","revision":2,)"
      R"("sourceName":"budget.xml","dictionaryName":"dict.xml",)"
      R"("createdAt":"2026-12-17T01:02:03.5Z","sourceSha256":"aa",)"
      R"("dictionarySha256":"bb","dictionaryVersion":" v1 ",)"
      R"("documentType":"budget","applicationVersion":"",)"
      R"("historicalRates":{"CorrectRatio":" 1 ","FitRatio":"0.9"},)"
      R"("complete":false,"limitations":["OFFICIAL_RATES_NOT_VALIDATED",)"
      R"("UNRECOGNIZED_STRUCTURE"],"rows":[{"id":"row-1",)"
      R"("section":"DetailList","position":)"
      R"("/ETenderSheet[1]/DetailList[1]/PayItem[1]","code":"M01",)"
      R"("name":"水泥\u003c袋\u003e","unit":"包","status":"NEEDS_REVIEW",)"
      R"("reasons":["VALUES_DIFFER"],"candidates":[{"id":"dictionary-3",)"
      R"("code":"M01","name":"水泥","unit":"","match":"TEXT_HINT"}]},)"
      R"({"id":"row-2","section":"ResourceList","position":"/p","code":"",)"
      R"("name":"","unit":"","status":"NOT_COVERED",)"
      R"("reasons":["SOURCE_NOT_COVERED"],"candidates":[]}],)"
      R"("decisions":[{"rowId":"row-1","action":"ACCEPT_CANDIDATE",)"
      R"("candidateId":"dictionary-3","replaceName":true},)"
      R"({"rowId":"row-2","action":"SPECIAL_ITEM","note":"keep"}]})");

  const Job back = ParseJob(text);
  // Writing the parsed job again compares every written member at once.
  EXPECT_EQ(JobJSON(back), text);
  EXPECT_EQ(back.CreatedAt, job.CreatedAt);
  EXPECT_TRUE(back.Decisions.at(0).ReplaceName);
}

TEST(JobJSON, RefusesUnknownMembers) {
  std::string text = JobJSON(SmallJob());
  // Position 1 is just after the opening brace, and the trailing comma keeps the JSON well formed,
  // so the refusal is due to the member itself.
  text.insert(1, R"("extra":1,)");
  EXPECT_THROW(ParseJob(text), core::Error);
}

}  // namespace
}  // namespace pcces::diagnostics
