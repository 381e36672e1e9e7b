// Rows inserted through json_to_recordset, sent in batches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/platform/database/database.h"
#include "internal/platform/json/writer.h"

namespace precon {

// `sql` takes the batch's JSON array as $1; a row is one object written
// into Row(). Flush sends what is left.
class RowBatch {
 public:
  // Rows sent to the database per statement.
  static constexpr std::size_t kRows = 10000;

  RowBatch(database::Tx& tx, std::string sql) : tx_(tx), sql_(std::move(sql)) { Reset(); }
  json::Writer& Row() {
    if (rows_ == kRows) Flush();
    ++rows_;
    return *w_;
  }
  void Flush() {
    if (rows_ == 0) return;
    w_->EndArray();
    tx_.Exec(sql_, text_);
    Reset();
  }

 private:
  void Reset() {
    text_.clear();
    w_.emplace(text_);
    w_->BeginArray();
    rows_ = 0;
  }
  database::Tx& tx_;
  std::string sql_;
  std::string text_;
  std::optional<json::Writer> w_;
  std::size_t rows_ = 0;
};

}  // namespace precon
