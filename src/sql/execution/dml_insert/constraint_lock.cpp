#include "sql/execution/dml_insert/constraint_lock.h"

namespace korvel::sql::execution::dml_insert {

std::unique_lock<std::mutex> constraint_insert_lock() {
    static std::mutex mu;
    return std::unique_lock<std::mutex>(mu);
}

}  // namespace korvel::sql::execution::dml_insert
