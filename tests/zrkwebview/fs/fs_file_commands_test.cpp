// The commands on one file or folder: write_file, exists, mkdir, remove, rename, set_readonly,
// read_file, move, copy_file, stat, realpath, set_modification, create_link and digest.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "fs_test_support.h"

namespace {

using namespace fstest;

// Sends the commands on single files and folders through call() and checks both the reply and the
// disk. A test lays out its files under the temporary folder with writeAll and stdfs, names them
// with at(), and passes a command name with JSON arguments. Success shows in the reply's body and
// mime, a refusal in status 400 and its text, and the disk is then read directly, so a reply that
// claims too much is noticed. What write_file is to store comes from a request object that hands
// it out in pieces. The recycle bin mover, the environment and the process limits outlive a test,
// so they have to be put back.
class FsCommands : public TempFolder {
 protected:
  void TearDown() override {
    zrk::plugin::setRecycleBinMover(nullptr);
    TempFolder::TearDown();
  }
};

// A body that breaks off after its first piece.
class FailingRequest : public pel::test::FakeRequest {
 public:
  // The first call hands out at most 10 bytes and the second throws, so the command already holds
  // part of the body when the failure comes. A body that failed at once would not show whether
  // that part reached the file.
  std::string read(size_t maxBytes) override {
    if (reads++ > 0) throw std::runtime_error("connection reset");
    return std::string(std::min<size_t>(maxBytes, 10), 'x');
  }
  // Counts the calls; the test above sees the value before the increment, so 0 means the first
  // piece.
  int reads = 0;
};

TEST_F(FsCommands, WriteFileTakesTheWholeBodyWhateverPiecesItComesIn) {
  auto request = bodyRequest({{"path", at("f")}}, {"ab", "c", std::string(3000, 'd'), "e"});
  Reply reply = call("write_file", {{"path", at("f")}}, request.get());
  // The reply is the number of bytes written: 2 + 1 + 3000 + 1 = 3004.
  EXPECT_EQ(reply.body, "3004");
  EXPECT_EQ(reply.mime, "application/json");
  EXPECT_EQ(readAll(at("f")), "abc" + std::string(3000, 'd') + "e");

  // With append the reply counts this call's bytes, 2, and not the new size of the file, 3006.
  auto more = bodyRequest({}, {"++"});
  EXPECT_EQ(call("write_file", {{"path", at("f")}, {"options", {{"append", true}}}}, more.get()).body,
            "2");
  EXPECT_EQ(readAll(at("f")).substr(3004), "++");

  // An empty body is a valid one. Appended, it leaves the 3006 bytes alone; without append, as in
  // the next request, it empties the file.
  auto empty = bodyRequest({}, {});
  EXPECT_EQ(call("write_file", {{"path", at("f")}, {"options", {{"append", true}}}}, empty.get()).body,
            "0");
  EXPECT_EQ(readAll(at("f")).size(), 3006u);
  auto replaced = bodyRequest({}, {});
  EXPECT_EQ(call("write_file", {{"path", at("f")}}, replaced.get()).body, "0");
  EXPECT_EQ(readAll(at("f")), "");
}

TEST_F(FsCommands, AFailedBodyLeavesTheOldContent) {
  writeAll(at("f"), "precious");
  // The old content can survive only if the target is not cut to nothing before the whole body has
  // come in.
  FailingRequest request;
  const Reply reply = call("write_file", {{"path", at("f")}}, &request);
  EXPECT_EQ(reply.status, 400);
  // The text of the exception thrown by the body becomes the reply's text.
  EXPECT_EQ(reply.text, "connection reset");
  EXPECT_EQ(readAll(at("f")), "precious");
}

TEST_F(FsCommands, WriteFileFailures) {
  auto body = bodyRequest({}, {"x"});
  EXPECT_EQ(call("write_file", json::object(), body.get()).text, "Path not specified.");
  // The number in brackets is the system's errno on Linux: 21 (EISDIR) for a folder, 2 (ENOENT)
  // when the folder above the file is missing.
  EXPECT_EQ(call("write_file", {{"path", root}}, body.get()).text, "Can't open file. (21)");
  EXPECT_EQ(call("write_file", {{"path", at("no/such/file")}}, body.get()).text,
            "Can't open file. (2)");
  // A device (or a FIFO) is refused before anything is written: a FIFO would block the open.
  if (stdfs::exists("/dev/full")) {
    EXPECT_EQ(call("write_file", {{"path", "/dev/full"}}, body.get()).text,
              "Can't open file. (not a regular file)");
  }
  // A write that stops short (here at the file size limit) answers with the system's text.
  rlimit old{};
  // The old limits must be known before anything is changed, as they are what gets put back below.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
  // EFBIG, which the command can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit goes down, to 1000 bytes against a body of 100000. The hard limit stays,
  // because a process without privileges could not raise it again afterwards.
  const rlimit small{1000, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto big = bodyRequest({}, {std::string(100000, 'z')});
  // The text is kept and compared later, so that the limit and the signal handler, which hold for
  // the whole process, are back before a failed check prints anything.
  const std::string text = call("write_file", {{"path", at("limited")}}, big.get()).text;
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(text, "File too large");
}

TEST_F(FsCommands, Exists) {
  writeAll(at("f"), "x");
  stdfs::create_directory(at("d"));
  EXPECT_EQ(call("exists", {{"path", at("f")}}).body, R"({"exists":true,"isdir":false})");
  EXPECT_EQ(call("exists", {{"path", at("d")}}).body, R"({"exists":true,"isdir":true})");
  // When nothing is there, "isdir" is left out of the answer instead of being false.
  EXPECT_EQ(call("exists", {{"path", at("missing")}}).body, R"({"exists":false})");
  // A path that goes on below a regular file counts as missing and is not an error, though the
  // system reports it differently from a missing name.
  EXPECT_EQ(call("exists", {{"path", at("f/below")}}).body, R"({"exists":false})");
  EXPECT_EQ(call("exists", {{"path", ""}}).text, "Path not specified");
  // A value that is not a text is treated like an empty path.
  EXPECT_EQ(call("exists", {{"path", 5}}).text, "Path not specified");
  // A C call would stop reading at the NUL and look at "f", which exists. The refusal keeps the
  // command from answering for another path than the one it was given.
  EXPECT_EQ(call("exists", {{"path", at("f") + std::string(1, '\0')}}).text,
            "Invalid path: it holds a NUL character.");
}

// Only a path that is not there is called missing: one longer than the system allows (a folder
// that is there) and a link that goes round in a circle say why they cannot be looked at, on
// every command that looks.
TEST_F(FsCommands, APathThatCannotBeLookedAtSaysWhy) {
  // Each level adds 201 bytes, a slash and 200 letters, until the path has at least 5258. That is
  // well over the 4096 bytes Linux takes in one path, while each single name stays within its own
  // limit of 255.
  const std::string deep = pel::test::makeDeepFolder(root, 5258);
  ASSERT_FALSE(deep.empty());
  // The target is relative and so is looked up in the link's own folder, where it finds the link
  // again. Following it never ends, and the system gives up with ELOOP.
  stdfs::create_symlink("self.jpg", at("self.jpg"));
  const std::string tooLong = "its path is longer than the system allows";
  const std::string circle = "Too many levels of symbolic links";
  // One request and the exact refusal expected. The reason is the same for each kind of path, but
  // the words around it belong to the command: realpath gives it bare, read_dir quotes the path
  // and adds a full stop.
  struct Case {
    std::string command, path, text;
  } cases[] = {
      {"exists", deep, "Error occurred. (" + tooLong + ")"},
      {"stat", deep, "Error occurred. (" + tooLong + ")"},
      {"realpath", deep, tooLong},
      {"read_dir", deep, "\"" + deep + "\" cannot be read: " + tooLong + "."},
      {"exists", at("self.jpg"), "Error occurred. (" + circle + ")"},
      {"stat", at("self.jpg"), "Error occurred. (" + circle + ")"},
      {"realpath", at("self.jpg"), circle},
      {"exists", at("self.jpg/below"), "Error occurred. (" + circle + ")"},
  };
  // A failure prints the length of the path, since the deep one would fill the log with more than
  // 5000 characters.
  for (const auto& c : cases) {
    const Reply reply = call(c.command, {{"path", c.path}});
    EXPECT_EQ(reply.status, 400) << c.command << " " << c.path.size();
    EXPECT_EQ(reply.text, c.text) << c.command << " " << c.path.size();
  }
  // The commands that name the path in the library's words say it too.
  EXPECT_EQ(call("watch", {{"path", deep}}).text, "Bad path syntax (" + tooLong + ": " + deep + ")");
  // The same folder, named by a path the system takes, is there.
  EXPECT_EQ(call("exists", {{"path", deep.substr(0, deep.rfind('/', 4000))}}).body,
            R"({"exists":true,"isdir":true})");
}

TEST_F(FsCommands, Mkdir) {
  writeAll(at("file"), "x");
  // A file in the way gives a plain false with no error, while a folder that is already there
  // gives true, so asking twice for a folder does no harm.
  EXPECT_EQ(call("mkdir", {{"path", at("file")}}).body, "false");
  EXPECT_EQ(call("mkdir", {{"path", root}}).body, "true");
  // Without "recursive" the folder above must exist. The refusal names the whole path asked for,
  // not the first part that is missing.
  const Reply deep = call("mkdir", {{"path", at("a/b/c")}});
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.text, "File not found (" + at("a/b/c") + ")");
  // Nothing may be left half made: not even the first level exists after the refusal.
  EXPECT_FALSE(stdfs::exists(at("a")));
  EXPECT_EQ(call("mkdir", {{"path", at("a/b/c")}, {"options", {{"recursive", true}}}}).body, "true");
  EXPECT_TRUE(stdfs::is_directory(at("a/b/c")));
  EXPECT_EQ(call("mkdir", {{"path", at("a/b/c")}, {"options", {{"recursive", true}}}}).body, "true");
  EXPECT_EQ(call("mkdir", json::object()).text, "Path not specified.");
}

TEST_F(FsCommands, RemovePermanently) {
  writeAll(at("f"), "x");
  stdfs::create_directories(at("tree/sub"));
  writeAll(at("tree/sub/g"), "y");
  // A link inside the tree to a folder outside it: the link goes, the folder stays.
  stdfs::create_directory(at("outside"));
  writeAll(at("outside/keep"), "k");
  stdfs::create_directory_symlink(at("outside"), at("tree/link"));

  const json permanent = {{"permanent", true}};
  EXPECT_EQ(call("remove", {{"path", at("f")}, {"options", permanent}}).body, "true");
  EXPECT_FALSE(stdfs::exists(at("f")));
  // "permanent" alone does not take a folder with content. The refusal leaves the tree in place,
  // and the next request removes it with "recursive" added.
  EXPECT_EQ(call("remove", {{"path", at("tree")}, {"options", permanent}}).text,
            "Directory not empty (" + at("tree") + ")");
  EXPECT_EQ(call("remove", {{"path", at("tree")}, {"options", {{"permanent", true}, {"recursive", true}}}})
                .body,
            "true");
  EXPECT_FALSE(stdfs::exists(at("tree")));
  // Reading the file behind the link shows that the removal took the link itself and did not walk
  // through it.
  EXPECT_EQ(readAll(at("outside/keep")), "k");
  EXPECT_EQ(call("remove", {{"path", at("gone")}, {"options", permanent}}).text,
            "File not found (" + at("gone") + ")");
  EXPECT_EQ(call("remove", {{"path", "/"}, {"options", {{"permanent", true}, {"recursive", true}}}})
                .text,
            "Refused to remove \"/\".");
  // "/tmp/.." leads to the root folder without being spelled "/", so comparing the text of the
  // path would not catch it. The refusal repeats the path as the caller wrote it.
  EXPECT_EQ(call("remove", {{"path", "/tmp/.."}, {"options", {{"permanent", true}, {"recursive", true}}}})
                .text,
            "Refused to remove \"/tmp/..\".");
  // A trash folder is refused as well, even with both options given, and what lies inside it must
  // stay.
  stdfs::create_directories(at("xdg-data/Trash/files"));
  EXPECT_EQ(call("remove", {{"path", at("xdg-data/Trash")}, {"options", {{"permanent", true}, {"recursive", true}}}})
                .status,
            400);
  EXPECT_TRUE(stdfs::exists(at("xdg-data/Trash/files")));
  EXPECT_EQ(call("remove", json::object()).text, "Path not specified.");
}

TEST_F(FsCommands, RemoveWithoutPermanentGoesToTheRecycleBin) {
  writeAll(at("f"), "x");
  std::vector<std::string> recycled;
  // The mover takes the place of the real trash. It gets the path, and returning without an
  // exception counts as success; this one just notes the path and leaves the file where it is.
  zrk::plugin::setRecycleBinMover([&](const std::string& path) { recycled.push_back(path); });
  // "permanent" is absent, and that alone sends the file to the mover; the other option does not
  // change it.
  EXPECT_EQ(call("remove", {{"path", at("f")}, {"options", {{"recursive", false}}}}).body, "true");
  ASSERT_EQ(recycled.size(), 1u);
  EXPECT_EQ(recycled[0], at("f"));
  // A mover reports failure by throwing. The text of its exception reaches the caller unchanged,
  // with status 400, and the command must not fall back to deleting the file.
  zrk::plugin::setRecycleBinMover(
      [](const std::string&) { throw std::runtime_error("Permission denied"); });
  // The file is still there to be asked for again, because the first mover never touched it.
  const Reply refused = call("remove", {{"path", at("f")}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text, "Permission denied");
  EXPECT_TRUE(stdfs::exists(at("f")));
}

TEST_F(FsCommands, RemoveUsesTheTrashOfTheDataFolder) {
  const std::string data = at("data");
  stdfs::create_directories(data);
  const char* previous = getenv("XDG_DATA_HOME");
  // The text is copied because a later setenv may make the pointer from getenv invalid. After this
  // the pointer serves just to tell whether the variable was set at all.
  const std::string saved = previous ? previous : "";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  writeAll(at("photo.jpg"), "pixels");
  EXPECT_EQ(call("remove", {{"path", at("photo.jpg")}}).body, "true");
  EXPECT_FALSE(stdfs::exists(at("photo.jpg")));
  // The content goes to "files" under its own name, and a record with ".trashinfo" added to that
  // name goes to "info". Both are needed for a desktop's trash to list the file and restore it.
  EXPECT_EQ(readAll(data + "/Trash/files/photo.jpg"), "pixels");
  EXPECT_TRUE(stdfs::exists(data + "/Trash/info/photo.jpg.trashinfo"));
  // A file that is not there stays an error, said in the words a page shows after "could not be
  // moved to the trash: ", and nothing is claimed for it.
  const Reply gone = call("remove", {{"path", at("gone.jpg")}});
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.text, "it is no longer there.");
  EXPECT_FALSE(stdfs::exists(data + "/Trash/info/gone.jpg.trashinfo"));
  // A variable that was not set is removed again, as an empty one is not the same to a program
  // that tests for its presence.
  if (previous) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST_F(FsCommands, Rename) {
  writeAll(at("a"), "A");
  writeAll(at("b"), "B");
  // Without "overwrite" an existing target is refused by name and keeps its content, which the
  // next line checks.
  EXPECT_EQ(call("rename", {{"from", at("a")}, {"to", at("b")}}).text, "File exists (" + at("b") + ")");
  EXPECT_EQ(readAll(at("b")), "B");
  // "overwrite" has to be a JSON boolean. The text "true" is an error and is taken neither as yes
  // nor as no, so the files are still as they were for the next request.
  EXPECT_EQ(call("rename", {{"from", at("a")}, {"to", at("b")}, {"options", {{"overwrite", "true"}}}}).status,
            400);
  EXPECT_EQ(call("rename", {{"from", at("a")}, {"to", at("b")}, {"options", {{"overwrite", true}}}}).body,
            "true");
  EXPECT_EQ(readAll(at("b")), "A");
  EXPECT_FALSE(stdfs::exists(at("a")));
  stdfs::create_directory(at("d"));
  // The target is the full new path including the name, so a rename can also move a file into
  // another folder.
  EXPECT_EQ(call("rename", {{"from", at("b")}, {"to", at("d/b")}}).body, "true");
  EXPECT_EQ(readAll(at("d/b")), "A");
  EXPECT_EQ(call("rename", {{"from", at("missing")}, {"to", at("x")}}).text,
            "File not found (" + at("missing") + ")");
  EXPECT_EQ(call("rename", {{"from", at("d/b")}}).text, "Missing parameters.");
  // An empty name is treated like one that was not given.
  EXPECT_EQ(call("rename", {{"from", ""}, {"to", at("x")}}).text, "Missing parameters.");
}

TEST_F(FsCommands, SetReadonly) {
  writeAll(at("f"), "x");
  EXPECT_EQ(call("set_readonly", {{"path", at("f")}, {"readonly", true}}).body, "true");
  // Asking again for a state the file already has succeeds too. The mime shows that this answer is
  // plain text, unlike the JSON answer of write_file.
  EXPECT_EQ(call("set_readonly", {{"path", at("f")}, {"readonly", true}}).mime, "text/plain");
  // The write bits go for owner, group and others alike, which turns 0644 into 0444.
  EXPECT_EQ(stdfs::status(at("f")).permissions() & stdfs::perms::all, stdfs::perms(0444));
  EXPECT_EQ(json::parse(call("stat", {{"path", at("f")}}).body)["readonly"], true);
  EXPECT_EQ(call("set_readonly", {{"path", at("f")}, {"readonly", false}}).body, "true");
  // Clearing the flag gives the write bit back to the owner alone: 0644, not 0666.
  EXPECT_EQ(stdfs::status(at("f")).permissions() & stdfs::perms::all, stdfs::perms(0644));
  EXPECT_EQ(call("set_readonly", {{"path", at("f")}, {"readonly", "yes"}}).text,
            "Missing required field.");
  EXPECT_EQ(call("set_readonly", {{"readonly", true}}).text, "Missing required field.");
  EXPECT_EQ(call("set_readonly", {{"path", at("missing")}, {"readonly", true}}).text,
            "File not found");
}

TEST_F(FsCommands, ReadFileWindows) {
  writeAll(at("f"), "0123456789");
  // The windows are cut from ten digits, so a byte's value is its offset: offset 2 with len 3
  // gives "234". A len past the end is cut short (offset 8, len 30 gives "89"), an offset at or
  // past the end gives an empty body and no error, and a negative offset reads from the start.
  struct Case {
    json options;
    std::string bytes;
  } cases[] = {
      {{{"mode", 4}}, "0123456789"},
      {{{"mode", 4}, {"offset", 2}}, "23456789"},
      {{{"mode", 4}, {"offset", 2}, {"len", 3}}, "234"},
      {{{"mode", 4}, {"offset", 8}, {"len", 30}}, "89"},
      {{{"mode", 4}, {"offset", 10}}, ""},
      {{{"mode", 4}, {"offset", 11}}, ""},
      {{{"mode", 4}, {"offset", -3}}, "0123456789"},
      {{{"offset", 3}, {"len", 2}}, "34"},
  };
  // The last case leaves out "mode" and so reads as text. The file holds no line ends, so the
  // bytes come out as they are.
  for (const auto& c : cases) {
    const Reply reply = call("read_file", {{"path", at("f")}, {"options", c.options}});
    EXPECT_EQ(reply.status, 200) << c.options << reply.text;
    EXPECT_EQ(reply.body, c.bytes) << c.options;
    EXPECT_EQ(reply.mime, "application/octet-stream");
  }
}

TEST_F(FsCommands, ReadFileInTextModeReadsCrLfAsLf) {
  // The text is split after \x1A because the hex escape would otherwise take in the "d" as another
  // digit. Three CR LF pairs each lose a byte, so 12 bytes become 9; the lone CR stays, and \x1A
  // does not end the reading.
  const std::string bytes = std::string("a\r\nb\rc\x1A" "d\r\n\r\n", 12);
  writeAll(at("t"), bytes);
  const Reply text = call("read_file", {{"path", at("t")}});
  EXPECT_EQ(text.body, std::string("a\nb\rc\x1A" "d\n\n", 9));
  // The converted text is shorter than the file, so the file's size could not serve as the length
  // of the reply.
  EXPECT_TRUE(text.chunked);
  EXPECT_EQ(call("read_file", {{"path", at("t")}, {"options", {{"mode", 4}}}}).body, bytes);
  // From byte 1 the file goes on with CR LF and "b". The answer has two characters after the
  // conversion, so len counts what comes out; two raw bytes would have given the line end alone.
  EXPECT_EQ(call("read_file", {{"path", at("t")}, {"options", {{"offset", 1}, {"len", 2}}}}).body, "\nb");
  // A CR LF across the reader's internal 8 KiB pieces.
  std::string long_text(8191, 'x');
  // The 8191 letters put the CR in the last place of the first 8192 bytes and the LF in the first
  // place of the next. A reader that converted each piece by itself would miss the pair.
  long_text += "\r\ny";
  writeAll(at("long"), long_text);
  EXPECT_EQ(call("read_file", {{"path", at("long")}}).body, std::string(8191, 'x') + "\ny");
}

TEST_F(FsCommands, ReadFileFailures) {
  EXPECT_EQ(call("read_file", json::object()).text, "Path not specified.");
  EXPECT_EQ(call("read_file", {{"path", at("missing")}}).text, "Can't open file. (2)");
  EXPECT_EQ(call("read_file", {{"path", root}}).text, "Can't open file. (21)");
  EXPECT_EQ(call("read_file", {{"path", root}, {"options", {{"mode", 4}}}}).text,
            "Can't open file. (21)");
  // The path is a folder, yet the answer is about the number, so the options are checked before
  // the file is opened.
  EXPECT_EQ(call("read_file", {{"path", root}, {"options", {{"offset", 1e300}}}}).text,
            "Number out of range: \"offset\"");
}

TEST_F(FsCommands, CopyAndMove) {
  writeAll(at("a"), "A");
  writeAll(at("b"), "B");
  // Refusals change nothing, so both commands start from the same two files.
  for (const char* command : {"copy_file", "move"}) {
    const Reply refused = call(command, {{"from", at("a")}, {"to", at("b")}});
    EXPECT_EQ(refused.text, "File exists (" + at("b") + ")") << command;
    EXPECT_EQ(call(command, {{"from", at("a")}, {"to", at("b")}, {"options", {{"overwrite", "true"}}}})
                  .status,
              400);
    EXPECT_EQ(readAll(at("b")), "B");
  }
  EXPECT_EQ(call("copy_file", {{"from", at("a")}, {"to", at("b")}, {"options", {{"overwrite", true}}}}).body,
            "true");
  EXPECT_EQ(readAll(at("a")), "A");
  EXPECT_EQ(readAll(at("b")), "A");
  // The copy has just made both files equal. With "B" written back, the check after the move can
  // tell that the content was really replaced.
  writeAll(at("b"), "B");
  EXPECT_EQ(call("move", {{"from", at("a")}, {"to", at("b")}, {"options", {{"overwrite", true}}}}).body,
            "true");
  EXPECT_FALSE(stdfs::exists(at("a")));
  EXPECT_EQ(readAll(at("b")), "A");
  // Onto an existing folder: the item lands inside it.
  stdfs::create_directory(at("dir"));
  EXPECT_EQ(call("copy_file", {{"from", at("b")}, {"to", at("dir")}}).body, "true");
  EXPECT_EQ(readAll(at("dir/b")), "A");
  EXPECT_EQ(call("copy_file", json::object()).text, "Missing parameters.");
  EXPECT_EQ(call("move", {{"from", at("missing")}, {"to", at("x")}}).text,
            "File not found (" + at("missing") + ")");
}

TEST_F(FsCommands, CopyOrMoveOntoItselfChangesNothing) {
  writeAll(at("a"), "content");
  stdfs::create_symlink(at("a"), at("link"));
  stdfs::create_directories(at("tree/sub"));
  writeAll(at("tree/sub/f"), "f");
  // With "overwrite" given, none of the refusals below can come from the rule about existing
  // targets.
  const json overwrite = {{"overwrite", true}};
  // The same file is reached through another spelling and through a link, which a comparison of
  // texts would miss. "tree/sub" exists, so the folder would land inside it, still below itself,
  // while the two other targets do not exist yet.
  struct Case {
    const char* command;
    std::string from, to, text;
  } cases[] = {
      {"copy_file", at("a"), root + "/./a", "Source and destination are the same file."},
      {"move", at("a"), root + "/./a", "Source and destination are the same file."},
      {"move", at("a"), at("link"), "Source and destination are the same file."},
      {"copy_file", at("tree"), at("tree/sub/copy"), "Cannot move or copy a folder into itself."},
      {"move", at("tree"), at("tree/sub"), "Cannot move or copy a folder into itself."},
      {"move", at("tree"), at("tree/sub/deeper"), "Cannot move or copy a folder into itself."},
  };
  for (const auto& c : cases) {
    const Reply reply = call(c.command, {{"from", c.from}, {"to", c.to}, {"options", overwrite}});
    EXPECT_EQ(reply.status, 400) << c.command << " " << c.to;
    EXPECT_EQ(reply.text, c.text) << c.command << " " << c.to;
  }
  // Opening the target for writing would have emptied the source, as they are one file. The
  // content shows that the refusal came first.
  EXPECT_EQ(readAll(at("a")), "content");
  EXPECT_TRUE(stdfs::is_symlink(at("link")));
  EXPECT_EQ(readAll(at("tree/sub/f")), "f");
  EXPECT_FALSE(stdfs::exists(at("tree/sub/copy")));
  EXPECT_FALSE(stdfs::exists(at("tree/sub/deeper")));
}

TEST_F(FsCommands, MoveAcrossFileSystemsCopiesAndRemoves) {
  struct stat here {}, shm {};
  // A system rename cannot cross file systems, so the copy and removal are reached only if the two
  // folders are on different devices. Where they are not, the test proves nothing and is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &here) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system";
  }
  // This folder lies outside the temporary one, and the process id keeps test runs at the same
  // time apart.
  const std::string other = "/dev/shm/pel-fs-move-" + std::to_string(::getpid());
  stdfs::create_directories(at("tree/sub"));
  writeAll(at("tree/sub/f"), "payload");
  EXPECT_EQ(call("move", {{"from", at("tree")}, {"to", other}}).body, "true");
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_EQ(readAll(other + "/sub/f"), "payload");
  // The way back tests the other direction and also clears the folder in /dev/shm, which the
  // fixture's own root does not cover.
  EXPECT_EQ(call("move", {{"from", other}, {"to", at("back")}}).body, "true");
  EXPECT_EQ(readAll(at("back/sub/f")), "payload");
  EXPECT_FALSE(stdfs::exists(other));
}

TEST_F(FsCommands, Stat) {
  writeAll(at("f"), "12345");
  stdfs::create_directory(at("d"));
  writeAll(at(".hidden"), "");
  stdfs::create_symlink(at("f"), at("link"));
  const json file = json::parse(call("stat", {{"path", at("f")}}).body);
  EXPECT_EQ(file["isFile"], true);
  EXPECT_EQ(file["isDirectory"], false);
  EXPECT_EQ(file["isSymlink"], false);
  EXPECT_EQ(file["hidden"], false);
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["readonly"], false);
  // The value follows the owner's digit of the permissions: 6 for 0644 here, and 7 once the file
  // has been changed to 0755 below.
  EXPECT_EQ(file["mode"], 6);
  // Times are in milliseconds but hold whole seconds, so the last three digits are zero.
  EXPECT_EQ(file["mtime"].get<int64_t>() % 1000, 0);
  EXPECT_EQ(file["btime"].get<int64_t>() % 1000, 0);
  EXPECT_NEAR(file["mtime"].get<double>() / 1000, static_cast<double>(::time(nullptr)), 60);
  const std::string text = call("stat", {{"path", at("f")}}).body;
  EXPECT_LT(text.find("\"btime\""), text.find("\"size\""));  // keys in alphabetical order
  const json folder = json::parse(call("stat", {{"path", at("d")}}).body);
  EXPECT_EQ(folder["isDirectory"], true);
  EXPECT_EQ(folder["isFile"], false);
  EXPECT_EQ(folder["readonly"], false);
  EXPECT_EQ(json::parse(call("stat", {{"path", at(".hidden")}}).body)["hidden"], true);
  EXPECT_EQ(json::parse(call("stat", {{"path", at("link")}}).body)["isSymlink"], true);
  ::chmod(at("f").c_str(), 0755);
  EXPECT_EQ(json::parse(call("stat", {{"path", at("f")}}).body)["mode"], 7);
  EXPECT_EQ(call("stat", {{"path", at("missing")}}).text, "Error occurred. (File not found)");
  EXPECT_EQ(call("stat", json::object()).text, "Path not specified.");
}

// A file is told by its device and inode, as decimal texts: every spelling of one file (a link to
// it or to its folder, "//", "/./", a hard link) answers the same two, another file others.
TEST_F(FsCommands, StatTellsAFileWhateverItsSpelling) {
  writeAll(at("f"), "one");
  // The same content as "f" on purpose: equal bytes must not make two files look like one.
  writeAll(at("g"), "one");
  stdfs::create_directory(at("d"));
  writeAll(at("d/x"), "");
  stdfs::create_directory_symlink(at("d"), at("ld"));
  stdfs::create_symlink(at("f"), at("lf"));
  stdfs::create_hard_link(at("f"), at("h"));
  // Joins the two numbers into one text to compare. They have to be strings, because a script that
  // reads JSON numbers as doubles loses digits above 2^53, and two files could then look the same.
  const auto identity = [](const std::string& path) {
    const json reply = json::parse(call("stat", {{"path", path}}).body);
    EXPECT_TRUE(reply["dev"].is_string() && reply["ino"].is_string()) << path << ": " << reply.dump();
    return reply.value("dev", "") + ":" + reply.value("ino", "");
  };
  struct stat info {};
  ASSERT_EQ(::stat(at("f").c_str(), &info), 0);
  // The expected value comes from the system directly, so the command is not just compared with
  // itself.
  const std::string f = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  for (const std::string& spelling : {at("f"), root + "//f", root + "/./f", at("lf"), at("h")}) {
    EXPECT_EQ(identity(spelling), f) << spelling;
  }
  EXPECT_NE(identity(at("g")), f);
  EXPECT_EQ(identity(at("ld")), identity(at("d")));
  // Here the link is in the middle of the path and not at its end, and the other spelling has a
  // doubled slash.
  EXPECT_EQ(identity(at("ld/x")), identity(at("d//x")));
  EXPECT_NE(identity(at("d/x")), identity(at("d")));
}

TEST_F(FsCommands, Realpath) {
  stdfs::create_directories(at("d/e"));
  // The temporary folder may itself be reached through a link, so the expected path starts from
  // its resolved form and not from root.
  const std::string real = stdfs::canonical(root).string();
  const Reply reply = call("realpath", {{"path", at("d/e/../e/.")}});
  EXPECT_EQ(reply.body, real + "/d/e");
  EXPECT_EQ(reply.mime, "text/plain");
  EXPECT_EQ(call("realpath", {{"path", at("missing")}}).text, "Path doesn't exist");
  EXPECT_EQ(call("realpath", {{"path", ""}}).text, "Path is empty");
}

TEST_F(FsCommands, SetModificationTakesMilliseconds) {
  writeAll(at("f"), "x");
  EXPECT_EQ(call("set_modification", {{"path", at("f")}, {"ms", 1500000000123ll}}).body, "true");
  struct stat info {};
  ASSERT_EQ(::stat(at("f").c_str(), &info), 0);
  // 1500000000123 ms splits into 1500000000 whole seconds and 123 ms, which is 123000000 ns.
  EXPECT_EQ(info.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123000000);
  // The file keeps the 123 ms, but stat answers in whole seconds and drops them.
  EXPECT_EQ(json::parse(call("stat", {{"path", at("f")}}).body)["mtime"], 1500000000000ll);
  // A boolean, a text, a negative number and null are all treated as if the field were absent.
  // Zero is a valid time: the last request below gets as far as looking for the file.
  for (const json& ms : {json(true), json("1500000000000"), json(-5), json()}) {
    EXPECT_EQ(call("set_modification", {{"path", at("f")}, {"ms", ms}}).text, "Missing required field.")
        << ms;
  }
  EXPECT_EQ(call("set_modification", {{"path", at("missing")}, {"ms", 0}}).text, "File not found");
}

TEST_F(FsCommands, CreateLink) {
  writeAll(at("f"), "data");
  // "path" is the existing file and "dest" the link to be made, for both kinds of link.
  EXPECT_EQ(call("create_link", {{"path", at("f")}, {"dest", at("hard")}, {"mode", "hard"}}).body, "true");
  EXPECT_EQ(stdfs::hard_link_count(at("f")), 2u);
  EXPECT_EQ(call("create_link", {{"path", at("f")}, {"dest", at("soft")}, {"mode", "symbolic"}}).body,
            "true");
  EXPECT_EQ(stdfs::read_symlink(at("soft")), at("f"));
  // The mode is compared with its case, so "Hard" is not known.
  EXPECT_EQ(call("create_link", {{"path", at("f")}, {"dest", at("x")}, {"mode", "Hard"}}).text,
            "Missing required field.");
  // A link already at "dest" is not replaced.
  EXPECT_EQ(call("create_link", {{"path", at("f")}, {"dest", at("soft")}, {"mode", "symbolic"}}).text,
            "File exists");
}

TEST_F(FsCommands, Digest) {
  writeAll(at("empty"), "");
  writeAll(at("abc"), "abc");
  // An empty file has a digest like any other and is not an error. The hex digits are in capitals.
  EXPECT_EQ(call("digest", {{"path", at("empty")}, {"method", "MD5"}}).body,
            "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(call("digest", {{"path", at("abc")}, {"method", "SHA1"}}).body,
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(call("digest", {{"path", at("abc")}, {"method", "SHA224"}}).body,
            "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");
  // A hex digit stands for four bits, so 384 bits give 96 characters; the raw form below has one
  // byte for eight bits, 512 / 8 = 64.
  EXPECT_EQ(call("digest", {{"path", at("abc")}, {"method", "SHA384"}}).body.size(), 96u);
  const Reply binary = call("digest", {{"path", at("abc")}, {"method", "SHA512"}, {"binary", true}});
  EXPECT_EQ(binary.body.size(), 64u);
  EXPECT_EQ(binary.mime, "application/octet-stream");
  // Plain char may be signed, and 0xDD would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(binary.body[0]), 0xDD);
  // The text "true" does not switch to raw bytes and is no error either, unlike "overwrite" in
  // rename, copy_file and move.
  const Reply hex = call("digest", {{"path", at("abc")}, {"method", "SHA512"}, {"binary", "true"}});
  EXPECT_EQ(hex.mime, "text/plain");
  EXPECT_EQ(hex.body.substr(0, 8), "DDAF35A1");
  // The file is missing as well, yet the answer is about the method, so the method is checked
  // first. Its name is compared with its case.
  for (const char* method : {"md5", "SHA256", ""}) {
    EXPECT_EQ(call("digest", {{"path", at("missing")}, {"method", method}}).text,
              std::string("Unsupported method: ") + method);
  }
}

}  // namespace
