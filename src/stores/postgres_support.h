#pragma once
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

#include "stores/database.h"
#include "stores/database_sql.h"

// What the blocking and the event-loop PostgreSQL stores share: the address,
// how values travel as parameters and come back from results, and how rows
// are grouped into statements.
namespace vqflow::pg {

struct Address {
  std::string conninfo;  // the URL as libpq takes it
  std::string schema;    // empty: the server's search path
  std::string where;     // host:port/db for messages
};

// postgresql://user[:password]@host:port/db with libpq's query parameters and
// `schema=NAME`; a connect timeout is added when the URL sets none. Throws
// ConfigError naming what is wrong.
Address parse_url(const std::string& url);

// The first line of a libpq message, without trailing blanks.
std::string first_line(std::string text);

// `value` as the text of a parameter (absent: SQL NULL). Throws StoreError
// for a text with a NUL byte and for a list or a map.
std::optional<std::string> param_text(const Value& value, const std::string& where,
                                      const std::string& doing);

// The cell of a text-format result as a value of the column's type.
Value cell(const PGresult* result, int row, int column);

// The statements that insert `rows` in order: consecutive rows of one table
// with the same columns travel as one multi-row INSERT.
std::vector<sql::Statement> insert_statements(const std::vector<TableRow>& rows);

}  // namespace vqflow::pg
