#include "internal/sqldb/driver.h"

namespace sqldb {

base::Result<bool> Cursor::NextRef(std::vector<ValueRef>& row) {
  auto more = Next(owned_);
  if (!more || !*more) return more;
  row.resize(owned_.size());
  for (size_t i = 0; i < owned_.size(); ++i) row[i] = ToRef(owned_[i]);
  return true;
}

void Cursor::CopyRow(const std::vector<ValueRef>& refs, std::vector<Value>& row) {
  row.resize(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) row[i] = ToValue(refs[i]);
}

}  // namespace sqldb
