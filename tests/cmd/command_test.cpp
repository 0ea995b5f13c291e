// The flag parser on a small tree of its own, without the vup binary.
#include "cmd/command.hpp"

#include <gtest/gtest.h>

namespace vup::cmd {
namespace {

// vup [-l] [-n N] [-s TEXT] [-d] ; vup service stop (no flags, no arguments)
struct Tree {
  // The flags below are bound to these fields, and a parse writes its results into them, so a test
  // reads them back from the tree after calling Parse.
  bool list = false, deleteIt = false;
  int64_t limit = 0;
  std::string search;
  // root and stop get a handler that does nothing: the tests look at what Parse selects and never
  // run a command.
  Command root{"vup", "root", {}, [](Command&, const std::vector<std::string>&) {}};
  Command service{"service", "group"};
  Command stop{"stop", "stop it", {}, [](Command&, const std::vector<std::string>&) {}};
  Tree() {
    // The tree hands out the addresses of its own members here and in AddCommand, so a copied Tree
    // would still point into the first one. The tests build each tree in place.
    root.BoolVarP(&list, "list", 'l', false, "list");
    root.Int64VarP(&limit, "list-limit", 'n', 0, "limit");
    root.StringVarP(&search, "search", 's', "", "search");
    root.BoolVarP(&deleteIt, "delete", 'd', false, "delete");
    root.MaxArgs = 1;
    stop.MaxArgs = 0;
    service.AddCommand(&stop);
    root.AddCommand(&service);
  }
};

TEST(Parse, ErrorsNameTheFlagAndTheCommandWhoseUsageFollows) {
  const struct {
    std::vector<std::string> args;
    std::string error;
    // The expected CommandPath. In the last case -l stands before the subcommand, yet stop is the
    // command that judges it, so root's own -l is unknown there.
    std::string command;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus", "vup"},
      {{"--bogus=1", "-l"}, "unknown flag: --bogus", "vup"},
      {{"-lx"}, "unknown shorthand flag: \"x\" in -lx", "vup"},
      {{"--list-limit"}, "flag needs an argument: --list-limit", "vup"},
      {{"-l", "-n"}, "flag needs an argument: \"n\" in -n", "vup"},
      {{"-ls"}, "flag needs an argument: \"s\" in -ls", "vup"},
      {{"-n", "abc"},
       "invalid argument \"abc\" for \"-n, --list-limit\" flag: parsing \"abc\": invalid syntax",
       "vup"},
      {{"-n=08"},
       "invalid argument \"08\" for \"-n, --list-limit\" flag: parsing \"08\": invalid syntax",
       "vup"},
      {{"--list-limit=9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"-n, --list-limit\" flag: parsing "
       "\"9223372036854775808\": "
       "value out of range",
       "vup"},
      {{"--list=maybe"},
       "invalid argument \"maybe\" for \"-l, --list\" flag: parsing \"maybe\": invalid syntax",
       "vup"},
      // A flag of the root is unknown to a subcommand.
      {{"service", "stop", "--list"}, "unknown flag: --list", "vup service stop"},
      {{"-l", "service", "stop"}, "unknown shorthand flag: \"l\" in -l", "vup service stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh tree for each case, since a flag set before the error, as -l is in "-l -n", could
    // otherwise carry over.
    Tree t;
    auto got = Parse(t.root, c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.Text(), c.error);
    EXPECT_EQ(got.error().command->CommandPath(), c.command);
  }
}

TEST(Parse, SelectsTheCommandAndSetsItsFlags) {
  Tree t;
  // -ld sets two flags at once, -n5 carries its value, --search is split at its first "=" only,
  // and after "--" the text -l is an argument, not a flag.
  auto got = Parse(t.root, {"-ld", "x", "-n5", "--search=a=b", "--", "-l"});
  ASSERT_TRUE(got) << got.error().error.Text();
  EXPECT_EQ(got->command, &t.root);
  EXPECT_EQ(got->args, (std::vector<std::string>{"x", "-l"}));
  EXPECT_TRUE(t.list);
  EXPECT_TRUE(t.deleteIt);
  EXPECT_EQ(t.limit, 5);
  EXPECT_EQ(t.search, "a=b");

  Tree u;
  auto sub = Parse(u.root, {"service", "stop"});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->command, &u.stop);
  EXPECT_FALSE(u.list);
}

TEST(CheckArgs, RefusesMorePositionalArgumentsThanTheCommandTakes) {
  Tree t;
  EXPECT_TRUE(CheckArgs(t.root, 1));
  auto many = CheckArgs(t.root, 2);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "accepts at most 1 arg(s), received 2");
  // A MaxArgs of 0 is a real limit; only service, whose MaxArgs the tree leaves alone, goes
  // unchecked.
  auto none = CheckArgs(t.stop, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "accepts at most 0 arg(s), received 1");
  EXPECT_TRUE(CheckArgs(t.service, 7)) << "an unchecked command takes any number";
}

}  // namespace
}  // namespace vup::cmd
