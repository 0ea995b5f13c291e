// Loading a history in a test: the store, or nullptr with the load's error
// reported as a test failure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/database.hpp"

namespace vup::database {

inline std::unique_ptr<Database> load(const std::string& path) {
  auto db = Database::Load(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().Text());
  return db ? std::move(*db) : nullptr;
}

}  // namespace vup::database
