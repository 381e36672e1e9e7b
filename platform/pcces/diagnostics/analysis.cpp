/*
 * Turns an eTender sheet and a code dictionary, both XML, into one Job. Analyze checks the version
 * and both roots, indexes the dictionary, then lets a single Analysis walk the sheet and write
 * rows straight into the job. Each row looks up entries by code, by name and by name prefix, and
 * ranks them by how closely they match. Input that is refused ends in Invalid, while structure
 * that is merely unfamiliar marks the job incomplete and the walk goes on. Entry numbers are
 * positions in the dictionary, and that order carries through to candidates of equal rank.
 */
#include "platform/pcces/diagnostics/analysis.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "internal/platform/core/text.h"
#include "internal/platform/crypto/hash.h"
#include "platform/pcces/diagnostics/tree.h"
#include "platform/pcces/sheet.h"

namespace pcces::diagnostics {
namespace {

constexpr std::size_t kMaxRows = 5000;
constexpr std::size_t kMaxDictionaryRows = 20000;
// Three lookups of at most 200 entries bound the work for one row at 600 entries, however large
// the dictionary is.
constexpr std::size_t kBucketTake = 200;
constexpr std::size_t kKeptCandidates = 20;
// Counted in characters, not bytes, so a version in Chinese may take 600 bytes.
constexpr std::size_t kMaxVersionChars = 200;

[[noreturn]] void Invalid() { throw core::Error(ErrInvalid); }

bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Unicode simple lower-casing from the C library's UTF-8 tables.
char32_t ToLower(char32_t r) {
  // Opened once, on the first call, and kept for the life of the process. If the lambda throws,
  // the static stays uninitialised and the next call tries again.
  static const locale_t utf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) {
      throw std::runtime_error("C.UTF-8 locale unavailable");
    }
    return l;
  }();
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
}

// Comparison form: white space dropped, full-width ASCII folded, lower case.
std::string Normalized(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      out.push_back(static_cast<char>(c));
      continue;
    }
    auto [r, n] = core::DecodeRune(s, i);
    i += n;
    if (core::IsSpace(r)) continue;
    // Full-width forms lie 0xFEE0 above their ASCII counterparts: U+FF10 becomes U+0030, the digit
    // 0. A full-width capital folds to an ASCII capital and is then lower-cased below.
    if (r >= 0xFF01 && r <= 0xFF5E) r -= 0xFEE0;
    core::AppendRune(out, ToLower(r));
  }
  return out;
}

// First two characters of a normalised text.
std::string_view Prefix(std::string_view normalized) {
  std::size_t end = 0;
  for (int k = 0; k < 2 && end < normalized.size(); ++k) {
    end += core::DecodeRune(normalized, end).size;
  }
  return normalized.substr(0, end);
}

// The candidate holds the raw values, for the report and the EXACT test; the strings beside it
// hold the forms that are looked up.
struct Entry {
  Candidate candidate;
  std::string code, name, unit;  // normalised
  bool name_and_unit = false;    // both raw values non-blank
};

using Index = StringMap<std::vector<std::uint32_t>>;

// The index buckets hold positions in entries. They are filled in ascending order, so each bucket
// is in dictionary order.
struct Dictionary {
  std::vector<Entry> entries;
  Index codes, names, hints;
};

// Code and name must occur exactly once and the unit at most once, each as a plain element without
// namespace, attributes or children. Other children, such as a price, are ignored.
bool ValidDictionaryEntry(const Tree& tree, const Node& entry) {
  if (entry.space != 0) return false;
  int code = 0, name = 0, unit = 0;
  for (auto i : entry.children) {
    const Node& child = tree.At(i);
    const std::string& local = tree.Local(child);
    // Points at the counter for this child's name, or is null for a name that is not checked.
    int* seen = local == "pccesCode"  ? &code
                : local == "cName"    ? &name
                : local == "unitName" ? &unit
                                      : nullptr;
    if (seen == nullptr) continue;
    if (++*seen > 1 || child.space != 0 || !child.attrs.empty() ||
        !child.children.empty()) {
      return false;
    }
  }
  return code == 1 && name == 1;
}

Dictionary BuildDictionary(const Tree& tree) {
  Dictionary d;
  for (auto i : tree.Root().children) {
    const Node& node = tree.At(i);
    if (tree.Local(node) != "mrsbaseA") continue;
    if (!ValidDictionaryEntry(tree, node)) Invalid();
    // Tested before the entry is added, so 20000 entries pass and the next one refuses the
    // dictionary.
    if (d.entries.size() == kMaxDictionaryRows) Invalid();
    auto id = static_cast<std::uint32_t>(d.entries.size());
    // The reference holds only until the next emplace_back, so it must not be kept beyond this
    // iteration.
    Entry& e = d.entries.emplace_back();
    e.candidate.ID = fmt::format("dictionary-{}", id + 1);
    e.candidate.Code = std::string(TextChoice(tree, node, "pccesCode"));
    e.candidate.Name = std::string(TextChoice(tree, node, "cName"));
    e.candidate.Unit = std::string(TextChoice(tree, node, "unitName"));
    // A blank code refuses the whole dictionary, whereas a blank name is accepted and merely gets
    // no prefix hint below.
    if (Blank(e.candidate.Code)) Invalid();
    e.code = Normalized(e.candidate.Code);
    e.name = Normalized(e.candidate.Name);
    e.unit = Normalized(e.candidate.Unit);
    e.name_and_unit = !Blank(e.candidate.Name) && !Blank(e.candidate.Unit);
    d.codes[e.code].push_back(id);
    d.names[e.name].push_back(id);
    std::string_view prefix = Prefix(e.name);
    if (!prefix.empty()) d.hints[std::string(prefix)].push_back(id);
  }
  if (d.entries.empty()) Invalid();
  return d;
}

// Serves one job. It keeps references to the tree, the dictionary and the job, so all three must
// outlive it.
class Analysis {
 public:
  Analysis(const Tree& source, const Dictionary& dictionary, Job& job)
      : src_(source),
        dict_(dictionary),
        job_(job),
        root_space_(source.Root().space),
        taken_stamp_(dictionary.entries.size(), 0) {}

  // Only items inside the three lists become rows.
  void Walk() {
    for (auto i : src_.Root().children) {
      const Node& child = src_.At(i);
      const std::string& name = src_.Local(child);
      if (name == "DetailList" || name == "CostBreakdownList" ||
          name == "ResourceList") {
        Visit(i, name);
      } else if (name == "TenderInformation") {
        for (auto k : child.children) {
          const Node& rate = src_.At(k);
          const std::string& local = src_.Local(rate);
          if (local == "FitRatio" || local == "CorrectRatio" ||
              local == "WeightFitRatio" || local == "WeightCorrectRatio") {
            // A repeated rate keeps its last text, untrimmed: 1 followed by 1.05 leaves 1.05.
            job_.HistoricalRates[local] = rate.text;
          }
        }
      } else if (name != "GrandTotalInformation") {
        MarkIncomplete();
      }
    }
    // Visit and MakeRow only set the flag when a limit is passed; the refusal itself happens here.
    if (limit_exceeded_ || job_.Rows.empty()) Invalid();
  }

 private:
  // May be called any number of times; the limitation is listed once.
  void MarkIncomplete() {
    job_.Complete = false;
    auto& l = job_.Limitations;
    if (std::find(l.begin(), l.end(), "UNRECOGNIZED_STRUCTURE") == l.end()) {
      l.emplace_back("UNRECOGNIZED_STRUCTURE");
    }
  }

  // Depth is bounded by the tree reader, so recursion stays shallow.
  void Visit(std::uint32_t index, const std::string& section) {
    if (limit_exceeded_) return;
    const Node& node = src_.At(index);
    const std::string& local = src_.Local(node);
    if (local == "PayItem" || local == "WorkItem") {
      // The row is made before the children are visited, so an outer item precedes the items
      // nested in it.
      MakeRow(index, section);
      if (limit_exceeded_) return;
    }
    for (auto i : node.children) {
      const Node& child = src_.At(i);
      const std::string& name = src_.Local(child);
      if (name == "PayItem" || name == "WorkItem") {
        Visit(i, section);
        if (limit_exceeded_) return;
      } else if (name == "Description" || name == "Unit" ||
                 name == "Quantity" || name == "Price" || name == "Amount" ||
                 name == "Remark") {
        if (!child.children.empty() || child.space != root_space_) {
          MarkIncomplete();
        }
      } else {
        // An unknown element is not entered, so items inside it yield no rows.
        MarkIncomplete();
      }
    }
  }

  // True when the values read for the row may not be the only reading of the node. MakeRow then
  // ranks no candidate above TEXT_HINT.
  bool Ambiguous(const Node& node, std::string_view code_attr) const {
    if (node.space != root_space_) return true;
    const Attr* code = nullptr;
    for (const auto& a : node.attrs) {
      if (a.local != code_attr) continue;
      if (a.space != 0) return true;
      if (code != nullptr && code->value != a.value) return true;
      code = &a;
    }
    for (std::string_view field : {"Description", "Unit"}) {
      // Texts in different languages may differ, and a repeated text is harmless. Two different
      // texts for one language are ambiguous.
      std::unordered_map<std::string_view, std::string_view> by_language;
      for (auto i : node.children) {
        const Node& child = src_.At(i);
        if (src_.Local(child) != field) continue;
        if (child.space != root_space_ || !child.children.empty()) return true;
        for (const auto& a : child.attrs) {
          if (a.space != 0 || a.local != "language") return true;
        }
        auto [it, fresh] = by_language.emplace(AttrValue(child, "language"),
                                               child.text);
        if (!fresh && it->second != child.text) return true;
      }
    }
    return false;
  }

  void MakeRow(std::uint32_t index, const std::string& section) {
    const Node& node = src_.At(index);
    if (job_.Rows.size() == kMaxRows) {
      limit_exceeded_ = true;
      return;
    }
    if (node.space != root_space_) MarkIncomplete();
    bool pay = src_.Local(node) == "PayItem";
    std::string_view code_attr = pay ? "refItemCode" : "itemCode";

    Row row;
    row.ID = fmt::format("row-{}", job_.Rows.size() + 1);
    row.Section = section;
    row.Position = src_.Position(index);
    row.Code = std::string(AttrValue(node, code_attr));
    row.Name = std::string(TextChoice(src_, node, "Description"));
    row.Unit = std::string(TextChoice(src_, node, "Unit"));
    // Stands unless a candidate is found, a name or unit is blank, or the node is ambiguous.
    row.Status = "NOT_COVERED";
    row.Reasons = {"SOURCE_NOT_COVERED"};

    bool ambiguous = Ambiguous(node, code_attr);
    if (ambiguous) MarkIncomplete();

    // Pool: code bucket, then name bucket, then name-prefix bucket.
    std::string code = Normalized(row.Code);
    std::string name = Normalized(row.Name);
    std::string unit = Normalized(row.Unit);
    // A new stamp invalidates the marks of earlier rows without clearing the vector. The first row
    // uses 1, which differs from the initial 0.
    ++stamp_;
    bool truncated = false;
    std::vector<std::uint32_t> ranked[3];
    std::size_t taken = 0;
    auto take = [&](const Index& index, std::string_view key) {
      auto it = index.find(key);
      if (it == index.end()) return;
      const auto& bucket = it->second;
      if (bucket.size() > kBucketTake) truncated = true;
      std::size_t n = std::min(bucket.size(), kBucketTake);
      for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t id = bucket[k];
        // An entry reached through several buckets is counted and ranked once.
        if (taken_stamp_[id] == stamp_) continue;
        taken_stamp_[id] = stamp_;
        ++taken;
        const Entry& e = dict_.entries[id];
        // The rank depends on the values alone, not on the bucket that led here. An entry lacking
        // a name or unit stays at 2.
        int rank = 2;
        if (!ambiguous && e.name_and_unit) {
          if (e.candidate.Code == row.Code && e.candidate.Name == row.Name &&
              e.candidate.Unit == row.Unit) {
            rank = 0;
          } else if (e.code == code && e.name == name && e.unit == unit) {
            rank = 1;
          }
        }
        ranked[rank].push_back(id);
      }
    };
    // The order matters: within a rank, entries found by code come before those found by name,
    // then by prefix, and only the first 20 are kept.
    take(dict_.codes, code);
    take(dict_.names, name);
    std::string_view prefix = Prefix(name);
    if (!prefix.empty()) take(dict_.hints, prefix);

    static constexpr const char* kMatch[] = {"EXACT", "NORMALIZED",
                                             "TEXT_HINT"};
    for (int rank = 0; rank < 3; ++rank) {
      for (auto id : ranked[rank]) {
        if (row.Candidates.size() == kKeptCandidates) break;
        // A copy, so setting Match leaves the shared dictionary entry untouched.
        Candidate& c = row.Candidates.emplace_back(dict_.entries[id].candidate);
        c.Match = kMatch[rank];
      }
    }

    if (!row.Candidates.empty()) {
      // Candidates are in rank order, so the first one decides the status.
      const std::string& first = row.Candidates.front().Match;
      if (first == "EXACT") {
        row.Status = "SOURCE_MATCH";
        row.Reasons = {"EXACT_SOURCE_VALUES"};
      } else if (first == "NORMALIZED") {
        row.Status = "NORMALIZED_HINT";
        row.Reasons = {"NORMALIZATION_IS_SEARCH_ONLY"};
      } else {
        row.Status = "NEEDS_REVIEW";
        row.Reasons = {"VALUES_DIFFER"};
      }
    }
    if (truncated || taken > kKeptCandidates) {
      row.Reasons.emplace_back("CANDIDATE_SEARCH_LIMITED");
    }
    if (Blank(row.Code)) row.Reasons.emplace_back("EMPTY_CODE");
    // Overrides the status but keeps the earlier reasons, so a blank name without candidates
    // reports both SOURCE_NOT_COVERED and MISSING_SOURCE_VALUES.
    if (Blank(row.Name) || Blank(row.Unit)) {
      row.Status = "NEEDS_REVIEW";
      row.Reasons.emplace_back("MISSING_SOURCE_VALUES");
    }
    if (ambiguous) {
      row.Status = "NEEDS_REVIEW";
      row.Reasons.emplace_back("UNRECOGNIZED_STRUCTURE");
    }

    text_bytes_ += row.Name.size() + row.Code.size() + row.Unit.size() +
                   row.Position.size();
    // An entry counts again for each row that lists it, as its text is copied each time.
    for (const auto& c : row.Candidates) {
      text_bytes_ += c.Code.size() + c.Name.size() + c.Unit.size();
    }
    if (text_bytes_ > MaxFileBytes) {
      limit_exceeded_ = true;
      return;
    }
    job_.Rows.push_back(std::move(row));
  }

  const Tree& src_;
  const Dictionary& dict_;
  Job& job_;
  SpaceID root_space_;
  // Entries already taken for the current row carry the row's stamp.
  std::vector<std::uint32_t> taken_stamp_;
  std::uint32_t stamp_ = 0;
  std::size_t text_bytes_ = 0;
  bool limit_exceeded_ = false;
};

}  // namespace

Job Analyze(std::string_view source, std::string_view dictionary,
            std::string_view version) {
  // Validity comes first, so the later tests see only well-formed UTF-8.
  if (!core::ValidUTF8(version) || Blank(version) ||
      core::RuneCount(version) > kMaxVersionChars) {
    Invalid();
  }
  Tree src = Parse(source);
  Tree dict = Parse(dictionary);

  const Node& root = src.Root();
  SpaceID etender;
  // etender is read only after FindSpace has succeeded, so the order of these tests must stay.
  if (src.Local(root) != "ETenderSheet" ||
      !src.FindSpace(kETenderNamespace, etender) || root.space != etender) {
    Invalid();
  }
  if (dict.Local(dict.Root()) != "NewDataSet" || dict.Root().space != 0) {
    Invalid();
  }
  std::string_view type = AttrValue(root, "documentType");
  if (type != "budget" && type != "request" && type != "submit") Invalid();

  Job job;
  job.ID = core::Uuid::New();
  job.Revision = 1;
  // Hashes cover the bytes as passed in, including any byte-order mark.
  job.SourceSHA256 = crypto::Sha256Hex(source);
  job.DictionarySHA256 = crypto::Sha256Hex(dictionary);
  job.DictionaryVersion = std::string(version);
  job.DocumentType = std::string(type);
  job.ApplicationVersion = std::string(AttrValue(root, "applicationVersion"));
  job.Complete = true;
  job.Limitations = {"OFFICIAL_RATES_NOT_VALIDATED",
                     "DICTIONARY_IS_NOT_COMPLETE_OFFICIAL_RULES"};

  Dictionary index = BuildDictionary(dict);
  Analysis(src, index, job).Walk();
  return job;
}

}  // namespace pcces::diagnostics
