// Runs whose outcome depends on Windows itself: a command line that is one
// string, names outside the ANSI code page, links and attributes, and what
// standard output is.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys_error.h"
#include "support/files.h"
#include "support/handles_windows.h"
#include "support/held_windows.h"
#include "support/process.h"
#include "support/report.h"
#include "support/sample.h"

namespace mscut {
namespace {

namespace fs = std::filesystem;
using namespace test;

fs::path P(const std::string& utf8) { return fs::path(Wide(utf8)); }

TEST(RunWindows, CommandLineIsSplitByOurOwnRules) {
  TempDir dir;
  fs::create_directory(P(dir.File("my logs")));
  const std::string log = dir.File("my logs\\a.txt");
  const std::string exe = "\"" + MscutPath() + "\"";
  struct Case {
    std::string line;
    std::string out;
    bool rewritten;
  };
  const Case cases[] = {
      {exe + " \"" + log + "\"", "Ready!\r\n", true},
      // A backslash escapes nothing: the word is the folder, then comes x.
      {exe + " \"" + dir.Path() + "\\\" x", "File " + dir.Path() + "\\ doesn't exist\r\n", false},
      {exe + " \"" + dir.Path() + "\\my logs\"\\a.txt", "Ready!\r\n", true},
      {exe + " \"\" \"" + log + "\" \"\"", "Ready!\r\n", true},  // empty words do not count
      {exe + "\t\x1f\"" + log + "\"\t", "Ready!\r\n", true},     // nor do bytes up to 0x20
      {exe + "\"" + log + "\"", kNoParams, false},  // glued to the program's name, part of it
      {exe, kNoParams, false},
  };
  for (const Case& c : cases) {
    WriteBytes(log, kBefore);
    RunOptions options;
    options.command_line = c.line;
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 0) << c.line;
    EXPECT_EQ(run.out, c.out) << c.line;
    EXPECT_EQ(ReadBytes(log), c.rewritten ? kAfter : kBefore) << c.line;
  }
}

TEST(RunWindows, NamesOutsideTheAnsiCodePageAreFound) {
  if (!WesternCodePages()) GTEST_SKIP() << "needs the ANSI code page 1252";
  TempDir dir;
  const std::string cyrillic = "\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb.txt";
  std::string log = dir.Write(cyrillic, kBefore);
  RunResult run = RunWith({log});
  EXPECT_EQ(run.out, "Ready!\r\n") << run.err;
  EXPECT_EQ(ReadBytes(log), kAfter);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{cyrillic});

  // A message shows the name as a program of the ANSI code page would have.
  run = RunWith({dir.File("\xd0\xb6\xc3\xa9.txt")});
  EXPECT_EQ(run.out, "File " + dir.Path() + "\\?\xe9.txt doesn't exist\r\n");
}

TEST(RunWindows, PathsBeyondTheClassicLimitAreFound) {
  TempDir dir;
  std::string folder = dir.File(std::string(120, 'a'));
  fs::create_directory(P(folder));
  folder += "\\" + std::string(120, 'b');
  fs::create_directory(P(folder));
  std::string log = folder + "\\log.txt";
  WriteBytes(log, kBefore);
  ASSERT_GT(log.size(), 260u);
  EXPECT_EQ(RunWith({log}).out, "Ready!\r\n");
  EXPECT_EQ(ReadBytes(log), kAfter);
}

TEST(RunWindows, EveryKindOfStandardOutputGetsTheBytesAsTheyAre) {
  TempDir dir;
  // Longer than the buffer: it goes out in blocks.
  const std::string missing = dir.File(std::string(150, 'm'));
  const std::string message = "File " + missing + " doesn't exist\r\n";
  enum class Kind { kPipe, kFile, kNul };
  for (Kind kind : {Kind::kPipe, Kind::kFile, Kind::kNul}) {
    const std::string out_path = dir.File("out.txt");
    OwnedHandle out;
    RunOptions options;
    options.args = {missing};
    if (kind == Kind::kFile)
      out.Reset(test::OpenFile(out_path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
    if (kind == Kind::kNul)
      out.Reset(
          test::OpenFile("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (kind != Kind::kPipe) {
      options.stdout_kind = Stream::kFd;
      options.stdout_fd = out.Value();
    }
    RunResult run = RunMscut(options);
    out.Reset();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    if (kind == Kind::kPipe) {
      EXPECT_EQ(run.out, message);
    } else if (kind == Kind::kFile) {
      EXPECT_EQ(ReadBytes(out_path), message);
    }
  }
}

TEST(RunWindows, AConsoleShowsTheMessageBeforeEnter) {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  const Case cases[] = {{{log}, "Ready!\r\n"}, {{}, kNoParams}};
  for (const Case& c : cases) {
    RunOptions options;
    options.args = c.args;
    options.console = true;
    options.input = "\n";
    RunResult run = RunMscut(options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.console_before_input, c.shown);
    EXPECT_EQ(run.out, c.shown + "\r\n");  // and Enter's echo
  }
  EXPECT_EQ(ReadBytes(log), kAfter);
}

// A name as long as a folder takes: the file beside it for the new content
// gets a name that fits too.
TEST(RunWindows, ANameOfFullLengthIsRewritten) {
  TempDir dir;
  const std::string name = std::string(246, 'n') + ".txt";
  std::string log = dir.Write(name, kBefore);
  EXPECT_EQ(RunWith({log}).out, "Ready!\r\n");
  EXPECT_EQ(ReadBytes(log), kAfter);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
}

// Written where it stands, through either name, whether the content shrinks
// or grows; the copy of the old bytes goes once the new ones are there.
TEST(RunWindows, HardLinksStayOneFile) {
  const std::pair<std::string, std::string> cases[] = {
      {kBefore, kAfter},
      {"ms ", "ms\r\n"},
  };
  for (const auto& [before, after] : cases) {
    TempDir dir;
    std::string log = dir.Write("log.txt", before);
    fs::create_hard_link(P(log), P(dir.File("other.txt")));
    EXPECT_EQ(RunWith({log}).out, "Ready!\r\n");
    EXPECT_EQ(ReadBytes(log), after);
    EXPECT_EQ(ReadBytes(dir.File("other.txt")), after);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt"}));
    OwnedHandle file(test::OpenFile(log, 0, FILE_SHARE_READ, OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(::GetFileInformationByHandle(file.Get(), &info));
    EXPECT_EQ(info.nNumberOfLinks, 2u);
  }
}

// A handle that reads no data but stops the file from being replaced by a
// move: the new content goes in where the file stands instead.
TEST(RunWindows, AFileThatCannotBeMovedOverIsWrittenInPlace) {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);
  auto index = [](HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(::GetFileInformationByHandle(file, &info));
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  };
  OwnedHandle holder(test::OpenFile(log, FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING));
  const std::uint64_t before = index(holder.Get());
  EXPECT_EQ(RunWith({log}).out, "Ready!\r\n");
  holder.Reset();
  EXPECT_EQ(ReadBytes(log), kAfter);
  holder.Reset(test::OpenFile(log, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING));
  EXPECT_EQ(index(holder.Get()), before);  // the same file, not one moved over it
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
}

TEST(RunWindows, SymbolicLinkStaysALink) {
  TempDir dir;
  std::string target = dir.Write("target.txt", kBefore);
  std::error_code error;
  fs::create_symlink(P(target), P(dir.File("link.txt")), error);
  if (error || !fs::is_symlink(P(dir.File("link.txt"))))
    GTEST_SKIP() << "symbolic links cannot be made here (wine makes none; Windows asks for a "
                    "privilege or developer mode)";
  EXPECT_EQ(RunWith({dir.File("link.txt")}).out, "Ready!\r\n");
  EXPECT_TRUE(fs::is_symlink(P(dir.File("link.txt"))));
  EXPECT_EQ(ReadBytes(target), kAfter);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.txt", "target.txt"}));
}

TEST(RunWindows, AttributesAndCreationTimeAreKept) {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);
  const DWORD attributes = FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;  // and no archive bit
  FILETIME created{};
  created.dwHighDateTime = 0x01C0'0000;  // in 1999
  {
    OwnedHandle file(test::OpenFile(log, FILE_WRITE_ATTRIBUTES, 0, OPEN_EXISTING));
    ASSERT_TRUE(::SetFileTime(file.Get(), &created, nullptr, nullptr));
  }
  SetAttributes(log, attributes);
  auto created_now = [&] {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExW(Wide(log).c_str(), GetFileExInfoStandard, &data);
    return data.ftCreationTime.dwHighDateTime;
  };
  if (Attributes(log) != attributes || created_now() != created.dwHighDateTime)
    GTEST_SKIP() << "this file system keeps neither the archive or not-indexed attribute nor a "
                    "creation time of our choosing (wine keeps none of them)";
  EXPECT_EQ(RunWith({log}).out, "Ready!\r\n");
  EXPECT_EQ(ReadBytes(log), kAfter);
  EXPECT_EQ(Attributes(log), attributes);
  EXPECT_EQ(created_now(), created.dwHighDateTime);
}

// Another program changes the file's attributes alone while a run reads it,
// once the run's new file is written, or while the run copies the old bytes
// for its write in place (a backup clearing the archive bit, an indexer's
// mark): the change time moves, no byte does, and the file is rewritten,
// the new file with the attributes as they now are. Made read-only
// meanwhile, it is refused as a read-only file is from the start, before
// any byte changes, and nothing is left beside it.
// The file's index on its volume: another after a rename over it, the same
// where it was written in place.
std::uint64_t FileIndex(const std::string& path) {
  OwnedHandle file(test::OpenFile(path, 0, FILE_SHARE_READ, OPEN_EXISTING));
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(::GetFileInformationByHandle(file.Get(), &info));
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// A run that may not read audit lists (the privilege to manage auditing,
// which an elevated administrator's token holds, is not its) cannot tell
// whether a new file would lose the file's: it writes the file where it
// stands, which keeps it. With the privilege, a file of one name goes
// through a new file.
TEST(RunWindows, ARunThatMayNotReadAuditListsStillWritesThroughANewFile) {
  for (const bool privileged : {true, false}) {
    const char* what = privileged ? "with the privilege" : "without it";
    TempDir dir;
    const std::string log = dir.Write("log.txt", kBefore);
    const std::uint64_t index = FileIndex(log);
    RunOptions options;
    options.args = {log};
    options.unprivileged = !privileged;
    const RunResult run = RunMscut(options);
    EXPECT_EQ(run.out, "Ready!\r\n") << what << run.err;
    EXPECT_EQ(ReadBytes(log), kAfter) << what;
    EXPECT_NE(FileIndex(log), index) << what;  // a new file took its place
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"}) << what;
  }
}

// The access rules of a file, as bytes to compare.
std::string Rules(const std::string& path) {
  OwnedHandle file(test::OpenFile(path, READ_CONTROL, FILE_SHARE_READ, OPEN_EXISTING));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::string rules;
  if (::GetSecurityInfo(file.Get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
      dacl != nullptr)
    rules.assign(reinterpret_cast<const char*>(dacl), dacl->AclSize);
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return rules;
}

// The user that runs the tests, as its process's token names it.
class TestUser {
 public:
  TestUser() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    OwnedHandle token_handle(token);
    DWORD size = 0;
    found_ = ::GetTokenInformation(token, TokenUser, user_, sizeof user_, &size) != 0;
  }
  // nullptr when the token could not be read.
  PSID Sid() { return found_ ? reinterpret_cast<TOKEN_USER*>(user_)->User.Sid : nullptr; }

 private:
  alignas(TOKEN_USER) char user_[256];
  bool found_ = false;
};

// A file with access rules of its own (here: its owner alone, shut off from
// its folder's) is written where it stands, and keeps them.
TEST(RunWindows, AccessRulesOfItsOwnAreKept) {
  TempDir dir;
  std::string log = dir.Write("log.txt", kBefore);
  const std::string inherited = Rules(log);
  {
    TestUser user;
    ASSERT_NE(user.Sid(), nullptr);
    PSID sid = user.Sid();
    char acl_bytes[256];
    auto* acl = reinterpret_cast<PACL>(acl_bytes);
    ASSERT_TRUE(::InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
    ASSERT_TRUE(::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid));
    OwnedHandle file(test::OpenFile(log, READ_CONTROL | WRITE_DAC, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_EQ(::SetSecurityInfo(file.Get(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  const std::string own = Rules(log);
  if (own == inherited)
    GTEST_SKIP() << "the rules cannot be made the file's own here (wine turns them into a Unix "
                    "mode and shows the same rules as before)";
  EXPECT_EQ(RunWith({log}).out, "Ready!\r\n");
  EXPECT_EQ(ReadBytes(log), kAfter);
  EXPECT_EQ(Rules(log), own);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"log.txt"});
}

// The user that runs the tests, in the system's text for it.
std::string UserSid() {
  TestUser user;
  LPSTR text = nullptr;
  if (user.Sid() == nullptr || !::ConvertSidToStringSidA(user.Sid(), &text)) {
    ADD_FAILURE() << "the test's user has no text";
    return {};
  }
  std::string sid = text;
  ::LocalFree(text);
  return sid;
}

// The copy of the old bytes, made while the file is written where it stands
// (here: it has a second name), lets no one read it whom the file itself
// does not let read it: it has the file's own rules, not its folder's.
TEST(RunWindows, TheCopyOfTheOldBytesHasTheFilesOwnRules) {
  TempDir dir;
  const std::string log = dir.File("log.txt");
  {
    // Shut off from the folder's rules: its user and the system alone.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
        ("D:P(A;;FA;;;SY)(A;;FA;;;" + UserSid() + ")").c_str(), SDDL_REVISION_1, &descriptor,
        nullptr));
    SECURITY_ATTRIBUTES rules{sizeof rules, descriptor, FALSE};
    OwnedHandle file(::CreateFileW(Wide(log).c_str(), GENERIC_WRITE, 0, &rules, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    ::LocalFree(descriptor);
    ASSERT_NE(file.Get(), INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(::WriteFile(file.Get(), kBefore, sizeof kBefore - 1, &done, nullptr));
  }
  const std::string own = Rules(log);
  ASSERT_NE(own, Rules(dir.Write("plain.txt", "")))
      << "a file's own rules cannot be told from its folder's here";
  fs::create_hard_link(P(log), P(dir.File("other.txt")));
  // Held once the copy is whole, at its flush to the disk.
  std::optional<std::string> copy_rules;
  HeldRun run = RunHeldAtCalls(log, {"FlushFileBuffers"}, [&](HeldCall&) {
    if (copy_rules) return;
    for (const std::string& name : dir.Names()) {
      if (name.starts_with(".mscut-old-")) copy_rules = Rules(dir.File(name));
    }
  });
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  ASSERT_TRUE(copy_rules.has_value()) << "no copy of the old bytes beside the file";
  EXPECT_EQ(*copy_rules, own);
  EXPECT_EQ(ReadBytes(log), kAfter);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"log.txt", "other.txt", "plain.txt"}));
}

// A file that mscut holds shut can still be cut by a program outside the
// system's rules of sharing (under wine, any Linux program): one cut while
// its old bytes are copied, which starts with the copy's first seek, has
// changed since it was read, and is left as it now is.
}  // namespace
}  // namespace mscut
