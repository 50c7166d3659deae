#pragma once
#include <memory>
#include <string>

#include "stores/database.h"

namespace vqflow {

// A PostgreSQL server named by postgresql://user[:password]@host:port/db, with
// libpq's query parameters, plus `schema=NAME` (created when missing and put on
// the search path). One connection guarded by a mutex; every value is bound as a
// parameter. A failed statement is reported (StoreError), never retried; a
// broken connection is opened afresh by the next call.
std::unique_ptr<Database> open_postgres_database(const std::string& url);

}  // namespace vqflow
