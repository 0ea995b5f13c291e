#include "tui/run.hpp"

#include "term/terminal.hpp"
#include "tui/model.hpp"

namespace vup::tui {

Result<database::EntryRef> Run(std::vector<database::EntryRef> entries, database::Database* db,
                               std::string title, int64_t limit) {
  auto final = term::RunProgram(New(std::move(entries), db, std::move(title), limit));
  if (!final) return Fail(final.error());
  return final->Selected();
}

}  // namespace vup::tui
