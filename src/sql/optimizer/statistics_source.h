#pragma once
// What the estimates read of the tables a plan scans: their metadata as the query bound it, with the row
// count and the statistics taken of them. The optimizer declares it; whoever runs the query supplies it.

#include <string_view>

#include "storage/catalog/schema/table_meta.h"

namespace korvel::sql::optimizer {

class StatisticsSource {
  public:
    // The metadata of the table a scan names (exact, case-sensitive), or null when the query knows none.
    virtual const storage::catalog::schema::TableMeta* table_meta(std::string_view name) const = 0;

  protected:
    StatisticsSource() = default;
    StatisticsSource(const StatisticsSource&) = default;
    StatisticsSource& operator=(const StatisticsSource&) = default;
    ~StatisticsSource() = default;
};

}  // namespace korvel::sql::optimizer
