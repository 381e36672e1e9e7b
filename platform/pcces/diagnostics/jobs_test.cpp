/*
 * Checks the rules for decisions, the correction plan, display names and the reading of decision
 * lists, mostly through tables of named cases. Fixture builds one job with three rows, and Input
 * and Accept shorten the writing of decision lists against it. Table entries carry the expected
 * error kind, with a null pointer standing for success. The plan tests set job.Decisions directly,
 * so they can hold lists that ApplyDecisions would have refused.
 */
#include "platform/pcces/diagnostics/jobs.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "tests/matchers/error_kind.h"

namespace pcces::diagnostics {
namespace {

// Pointers to error kinds let a table entry say "no error" with null, which a reference could not.
const core::ErrorKind* const kOk = nullptr;
const core::ErrorKind* const kInvalid = &ErrInvalid;
const core::ErrorKind* const kConflict = &core::ErrConflict;

// row-1: unit "t", a candidate with the same unit and one with another;
// row-2: marked as unrecognised structure; row-3: no candidates.
Job Fixture() {
  Job job;
  job.ID = core::Uuid::Parse("0b6c1c4e-9f5a-4d47-8a53-1f3c2f7e9a10");
  job.Revision = 3;
  // The digests are only compared for equality, so any two different strings would do.
  job.SourceSHA256 = std::string(64, 'a');
  job.DictionarySHA256 = std::string(64, 'b');
  job.Complete = true;
  // In row-1, dictionary-3 repeats the row's code and unit but has a blank name, so accepting it
  // without the name changes nothing. dictionary-5 has a blank unit. Both serve the cases where a
  // blank value must not be taken over.
  job.Rows = {
      {"row-1",
       "DetailList",
       "/E[1]/DetailList[1]/PayItem[1]",
       "0321",
       "鋼筋",
       "t",
       "NEEDS_REVIEW",
       {"VALUES_DIFFER"},
       {{"dictionary-1", "0321340003", "鋼筋加工及組立", "t", "TEXT_HINT"},
        {"dictionary-2", "0321349999", "鋼筋續接", "處", "TEXT_HINT"},
        {"dictionary-3", "0321", "  ", "t", "TEXT_HINT"},
        {"dictionary-5", "Z", "名", " ", "TEXT_HINT"}}},
      {"row-2",
       "DetailList",
       "/E[1]/DetailList[1]/PayItem[2]",
       "X",
       "甲",
       "m",
       "NEEDS_REVIEW",
       {"VALUES_DIFFER", "UNRECOGNIZED_STRUCTURE"},
       {{"dictionary-4", "Y", "甲", "m", "TEXT_HINT"}}},
      {"row-3",
       "ResourceList",
       "/E[1]/ResourceList[1]/WorkItem[1]",
       "",
       "乙",
       "式",
       "NOT_COVERED",
       {"SOURCE_NOT_COVERED", "EMPTY_CODE"},
       {}},
  };
  return job;
}

// Copies the job's current revision and digests, so the conflict check passes and a failure comes
// from the decisions. Tests for conflicts change one of these fields afterwards.
DecisionInput Input(const Job& job, std::vector<Decision> decisions) {
  return {job.Revision, job.SourceSHA256, job.DictionarySHA256, std::move(decisions)};
}

// The flags are name, unit and confirmed, in that order; with none set, only the candidate's code
// is taken.
Decision Accept(std::string row, std::string candidate, bool name = false, bool unit = false,
                bool confirmed = false) {
  return {std::move(row), "ACCEPT_CANDIDATE", std::move(candidate), "", name, unit, confirmed};
}

TEST(ApplyDecisions, RefusesWhatDoesNotHold) {
  const Job job = Fixture();
  const std::string long_note(2001, 'x');
  // 1999 letters and one Chinese character make 2000 characters but 2002 bytes, so this note would
  // be refused if the limit counted bytes.
  const std::string fitting_note = std::string(1999, 'x') + "字";
  struct Case {
    const char* name;
    DecisionInput input;
    const core::ErrorKind* failure;
  };
  // Each of these three lists is empty and differs from the job in one field, so that field alone
  // causes the conflict.
  DecisionInput old_revision = Input(job, {});
  old_revision.Revision = 2;
  DecisionInput upper_digest = Input(job, {});
  upper_digest.SourceSHA256 = std::string(64, 'A');
  DecisionInput other_dictionary = Input(job, {});
  other_dictionary.DictionarySHA256 = "";
  const Case cases[] = {
      {"empty list clears", Input(job, {}), kOk},
      {"old revision", old_revision, kConflict},
      {"digest in upper case", upper_digest, kConflict},
      {"other dictionary", other_dictionary, kConflict},
      {"every action",
       Input(job, {Accept("row-1", "dictionary-1", true),
                   {"row-2", "KEEP_ORIGINAL", "", "why", false, false, false},
                   {"row-3", "SPECIAL_ITEM", "", " note ", false, false, false}}),
       kOk},
      {"more decisions than rows",
       Input(job, {Accept("row-1", "dictionary-1"),
                   Accept("row-2", "dictionary-4"),
                   {"row-3", "KEEP_ORIGINAL", "", "", false, false, false},
                   {"row-3", "KEEP_ORIGINAL", "", "", false, false, false}}),
       kInvalid},
      {"row twice", Input(job, {Accept("row-1", "dictionary-1"), Accept("row-1", "dictionary-2")}),
       kInvalid},
      {"unknown row", Input(job, {Accept("row-9", "dictionary-1")}), kInvalid},
      {"unknown candidate", Input(job, {Accept("row-1", "dictionary-4")}), kInvalid},
      {"unknown action",
       Input(job, {{"row-1", "accept_candidate", "dictionary-1", "", false, false, false}}),
       kInvalid},
      {"note of 2000 characters",
       Input(job, {{"row-3", "SPECIAL_ITEM", "", fitting_note, false, false, false}}), kOk},
      {"note of 2001 characters",
       Input(job, {{"row-3", "SPECIAL_ITEM", "", long_note, false, false, false}}), kInvalid},
      {"special item without note",
       Input(job, {{"row-3", "SPECIAL_ITEM", "", " \u3000", false, false, false}}), kInvalid},
      {"keep original with candidate",
       Input(job, {{"row-1", "KEEP_ORIGINAL", "dictionary-1", "", false, false, false}}), kInvalid},
      {"keep original replacing the name",
       Input(job, {{"row-1", "KEEP_ORIGINAL", "", "", true, false, false}}), kInvalid},
      {"confirmed without replacing the unit",
       Input(job, {Accept("row-1", "dictionary-2", false, false, true)}), kInvalid},
      {"unit change not confirmed", Input(job, {Accept("row-1", "dictionary-2", false, true)}),
       kInvalid},
      {"unit change confirmed", Input(job, {Accept("row-1", "dictionary-2", false, true, true)}),
       kOk},
      {"same unit needs no confirmation",
       Input(job, {Accept("row-1", "dictionary-1", false, true)}), kOk},
      {"blank candidate name", Input(job, {Accept("row-1", "dictionary-3", true)}), kInvalid},
      {"blank candidate unit", Input(job, {Accept("row-1", "dictionary-5", false, true, true)}),
       kInvalid},
      {"unit differs but is kept", Input(job, {Accept("row-1", "dictionary-2")}), kOk},
  };
  for (const Case& tc : cases) {
    // Names the failing entry in the output, since the expectations below share the same lines for
    // every case.
    SCOPED_TRACE(tc.name);
    if (tc.failure == kOk) {
      EXPECT_NO_THROW(ApplyDecisions(job, tc.input));
    } else {
      EXPECT_KIND(ApplyDecisions(job, tc.input), *tc.failure);
    }
  }
}

TEST(ApplyDecisions, ReplacesTheListAndRaisesTheRevision) {
  Job job = Fixture();
  // Input reads the job before the assignment replaces it, so the first call passes revision 3 and
  // the second passes 4.
  job = ApplyDecisions(job, Input(job, {Accept("row-1", "dictionary-1"),
                                        {"row-3", "KEEP_ORIGINAL", "", "", false, false, false}}));
  EXPECT_EQ(job.Revision, 4);
  ASSERT_EQ(job.Decisions.size(), 2u);
  job = ApplyDecisions(job, Input(job, {{"row-2", "SPECIAL_ITEM", "", "n", false, false, false}}));
  EXPECT_EQ(job.Revision, 5);
  // One decision remains, not three: the second list replaces the first and is not merged with it.
  ASSERT_EQ(job.Decisions.size(), 1u);
  EXPECT_EQ(job.Decisions[0].RowID, "row-2");
  EXPECT_EQ(job.Rows.size(), 3u);
}

// The writer appends to out, which must therefore outlive it and be returned after the plan is
// written.
std::string PlanJSON(const CorrectionPlan& plan) {
  std::string out;
  json::Writer w(out);
  WriteCorrectionPlan(w, plan);
  return out;
}

// Compares one full plan as text, then goes through smaller cases by counting corrections and
// limitations.
TEST(BuildCorrectionPlan, CorrectionsFromAcceptedCandidates) {
  Job job = Fixture();
  // With name, unit and confirmation set, the three values of row-1 change. The decision on row-3
  // is valid but accepts no candidate, so it adds no correction.
  job.Decisions = {Accept("row-1", "dictionary-2", true, true, true),
                   {"row-3", "SPECIAL_ITEM", "", "n", false, false, false}};
  // The exact text also fixes the member order and the four limitations that each plan carries;
  // the fixture is complete, so there is no fifth.
  EXPECT_EQ(PlanJSON(BuildCorrectionPlan(job)),
            "{\"jobId\":\"0b6c1c4e-9f5a-4d47-8a53-1f3c2f7e9a10\",\"revision\":3,"
            "\"sourceSHA256\":\"" +
                job.SourceSHA256 + "\",\"dictionarySHA256\":\"" + job.DictionarySHA256 +
                "\",\"xmlExportAvailable\":false,\"limitations\":["
                "\"OFFICIAL_XML_IMPORT_NOT_VALIDATED\",\"OFFICIAL_SIGNATURE_NOT_VALIDATED\","
                "\"OFFICIAL_RATES_NOT_VALIDATED\",\"REFERENCES_NOT_VALIDATED\"],"
                "\"corrections\":[{\"rowId\":\"row-1\",\"position\":"
                "\"/E[1]/DetailList[1]/PayItem[1]\",\"before\":{\"code\":\"0321\",\"name\":"
                "\"鋼筋\",\"unit\":\"t\"},\"after\":{\"code\":\"0321349999\",\"name\":"
                "\"鋼筋續接\",\"unit\":\"處\"}}]}");

  // For failing cases the two counts are not looked at, as the loop moves on once the error kind
  // is checked.
  struct Case {
    const char* name;
    std::vector<Decision> decisions;
    bool complete;
    const core::ErrorKind* failure;
    std::size_t corrections;
    std::size_t limitations;
  };
  // Accepting dictionary-1 changes the code from 0321 to 0321340003 and gives one correction;
  // dictionary-3 has the row's own code and gives none. An incomplete job has 4 + 1 = 5
  // limitations. The unit case uses the same decision that ApplyDecisions accepts above, which
  // shows that the plan is stricter.
  const Case cases[] = {
      {"code only, name and unit kept", {Accept("row-1", "dictionary-1")}, true, kOk, 1, 4},
      {"identical to the row", {Accept("row-1", "dictionary-3")}, true, kOk, 0, 4},
      {"incomplete job", {}, false, kOk, 0, 5},
      {"unit differs but is kept", {Accept("row-1", "dictionary-2")}, true, kInvalid, 0, 0},
      {"unrecognised structure", {Accept("row-2", "dictionary-4")}, true, kInvalid, 0, 0},
      {"stored list no longer holds", {Accept("row-1", "dictionary-9")}, true, kInvalid, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The job is reused between cases, so both fields are set each time and nothing carries over.
    job.Decisions = tc.decisions;
    job.Complete = tc.complete;
    if (tc.failure != kOk) {
      EXPECT_KIND(BuildCorrectionPlan(job), *tc.failure);
      continue;
    }
    CorrectionPlan plan = BuildCorrectionPlan(job);
    EXPECT_EQ(plan.Corrections.size(), tc.corrections);
    // An assertion that stops the test, because back() below needs a non-empty list.
    ASSERT_EQ(plan.Limitations.size(), tc.limitations);
    if (!tc.complete) {
      EXPECT_EQ(plan.Limitations.back(), "UNRECOGNIZED_STRUCTURE");
    }
    EXPECT_FALSE(plan.XMLExportAvailable);
  }
}

TEST(DisplayName, LastElementWithoutControls) {
  const std::string n250(250, 'n');
  // The literal with control characters is split after \x7f, because a hex escape would otherwise
  // take in the following "c" as another digit. The last three entries test the limit: 250 bytes
  // are kept, 251 give the fallback, and "d/" plus 250 is kept because the directory is removed
  // before measuring.
  const struct {
    std::string in, out;
  } cases[] = {
      {"budget.xml", "budget.xml"},
      {"", "."},
      {"C:\\Users\\ann\\預算.xml", "預算.xml"},
      {"dir/sub/", "sub"},
      {"/", "/"},
      {"\\\\", "/"},
      {"a\tb\x1f\x7f"
       "c\u0085\u009f.xml",
       "abc.xml"},
      {"bad\xff.xml", "bad\uFFFD.xml"},
      {n250, n250},
      {n250 + "x", "source.xml"},
      {"d/" + n250, n250},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(DisplayName(tc.in), tc.out) << tc.in;
  }
}

TEST(ReadDecisionInput, StrictMembers) {
  // "SourceSha256" is written with a capital S to show that member names match without regard to
  // case.
  DecisionInput in = ReadDecisionInput(
      json::Parse(R"({"revision":2,"SourceSha256":"a","dictionarySha256":"b","decisions":[)"
                  R"({"rowId":"row-1","action":"ACCEPT_CANDIDATE","candidateId":"dictionary-1",)"
                  R"("replaceUnit":true,"unitChangeConfirmed":true,"note":"n"}]})"));
  EXPECT_EQ(in.Revision, 2);
  EXPECT_EQ(in.SourceSHA256, "a");
  ASSERT_EQ(in.Decisions.size(), 1u);
  EXPECT_TRUE(in.Decisions[0].ReplaceUnit && in.Decisions[0].UnitChangeConfirmed);
  EXPECT_FALSE(in.Decisions[0].ReplaceName);

  // Each text is well-formed JSON, so it is the reader that refuses it: an unknown member at the
  // top or inside a decision, a revision that is a string or a fraction, a string for a flag, and
  // an array in place of the object.
  for (const char* bad : {R"({"revision":1,"extra":1})", R"({"revision":"1"})",
                          R"({"revision":1.5})", R"({"decisions":[{"rowId":"r","x":1}]})",
                          R"({"decisions":[{"replaceName":"yes"}]})", R"([])"}) {
    EXPECT_KIND(ReadDecisionInput(json::Parse(bad)), ErrInvalid) << bad;
  }
}

}  // namespace
}  // namespace pcces::diagnostics
