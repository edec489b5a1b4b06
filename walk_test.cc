#include "walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "test/plain_io.h"
#include "io/scheduler.h"
#include "sys/os.h"
#include "test/memory_fs.h"
#include "test/test_support.h"
#include "test/test_tree.h"
#include "test/test_walk.h"

namespace {

// A scan whose trace and messages are kept in memory.
struct KeptScan {
  explicit KeptScan(FileSystem& fs = systemFileSystem()) : scan{fs, out, err} {}
  Writer out{-1};
  Writer err{-1, Writer::Kind::kMessages};
  Scan scan;
};

// The walk's questions about the tree `plan` answered two ways: by a
// scheduler over the tree built on disk below a temporary folder, as the
// tool asks them, and by PlainIo over the same tree built in memory at that
// very path, so that the paths in the trace agree. `body` runs once each
// way, given the folder; both ways must write the same, and leave nothing
// open in memory.
using AskedWay = std::function<void(const char* how, const std::string& base,
                                    KeptScan& kept, WalkIo& io)>;
void askBothWays(const TreePlan& plan, const AskedWay& body) {
  TempTree disk;
  plan.build(disk);
  std::string out;
  std::string err;
  {
    SCOPED_TRACE("on disk through the scheduler");
    KeptScan kept;
    Scheduler io(kept.scan.fs);
    body("on disk through the scheduler", disk.root(), kept, io);
    out = kept.out.kept();
    err = kept.err.kept();
  }
  SCOPED_TRACE("in memory through PlainIo");
  MemoryFileSystem memory;
  memory.dir(disk.root());
  plan.build(memory, disk.root());
  {
    KeptScan kept(memory);
    PlainIo io(memory);
    body("in memory through PlainIo", disk.root(), kept, io);
    EXPECT_SAME_OUTPUT(kept.out.kept(), out);
    EXPECT_SAME_OUTPUT(kept.err.kept(), err);
  }
  EXPECT_EQ(memory.openDescriptors(), 0u);
  EXPECT_TRUE(memory.misuses().empty()) << memory.misuses().front();
}

// The names of the hyphae a scan returns, in order.
std::vector<std::string> namesOf(const DevavList& hyphae) {
  std::vector<std::string> names;
  for (size_t i = 0; i < hyphae.size(); i++) {
    std::string_view text = hyphae[i];
    // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns
    // one.
    EXPECT_TRUE(text.starts_with("Devav ")) << text;
    // "Devav " takes 6 characters and the name runs up to the opening brace. In "Devav /A {" the
    // space before the brace is at 8, so 8 - 6 = 2 characters are taken, "/A".
    names.emplace_back(text.substr(6, text.find(" {\n") - 6));
  }
  return names;
}

// One whole walk of a tree, one of the two ways.
struct Walked {
  const char* how;
  std::string root;  // as rootWikiDir was set for it
  std::string trace;
  std::string err;
  size_t unlisted;
  std::vector<std::string> names;   // of the hyphae returned
  std::vector<std::string> hyphae;  // their text forms
};

// Walks `plan` from `root` both ways (askBothWays), and gives each walk for
// the test to look at. A root that is empty or begins with "/" is taken as
// it is, any other below the folder the tree is built in.
std::vector<Walked> walkBothWays(const TreePlan& plan,
                                 const std::string& root = "wiki") {
  std::vector<Walked> walks;
  askBothWays(plan, [&](const char* how, const std::string& base,
                        KeptScan& kept, WalkIo& io) {
    kept.scan.walkIo = &io;
    rootWikiDir = root.empty() || root[0] == '/' ? root : base + "/" + root;
    const DevavList hyphae = recurFindHyphae(rootWikiDir, kept.scan);
    Walked walked{how,
                  rootWikiDir,
                  std::string(kept.out.kept()),
                  std::string(kept.err.kept()),
                  kept.scan.unlisted,
                  namesOf(hyphae),
                  {}};
    for (size_t i = 0; i < hyphae.size(); i++) {
      walked.hyphae.emplace_back(hyphae[i]);
    }
    walks.push_back(std::move(walked));
  });
  return walks;
}

// The expected name is what follows the root in the path, with its leading slash. It is empty for
// the root itself and for a path outside it. The root is matched by whole components, so
// "wikipedia/A" is not below "wiki", and spellings such as "./wiki", "wiki/" and "a/.." count as
// the directory they lead to.
TEST(DevavNameTest, FromCleanedRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* name;
  };
  // The rows with escapes pin down how invalid UTF-8 is replaced: one U+FFFD (EF BF BD) for each
  // bad byte, not one for each sequence. The cut-off sequence E2 82 therefore becomes two of them,
  // while the valid C2 80 passes unchanged. An invalid byte in the root does not stop the root
  // from matching.
  const Case cases[] = {
      {"wiki", "wiki/Apple", "/Apple"},
      {"wiki", "wiki/Apple/Seed", "/Apple/Seed"},
      {"wiki", "wiki", ""},
      {"wiki", ".", ""},  // the root's parent
      {"wiki/", "wiki/Apple", "/Apple"},
      {"wiki/", "wiki/", ""},
      {"./wiki", "wiki/Apple", "/Apple"},
      {"./wiki", "./wiki", ""},
      {".", "Apple", "/Apple"},
      {".", "Apple/Seed", "/Apple/Seed"},
      {".", ".", ""},
      {"a/..", "Apple", "/Apple"},
      {"..", "../Apple", "/Apple"},
      {"..", ".", ""},
      {"..", "../..", ""},  // above the root, not below it
      {"../..", "../../../A", ""},
      {"/", "Apple", ""},  // a relative path is not below "/"
      {"/", "/Apple", "/Apple"},
      {"/", "/", ""},
      {"/srv/wiki", "/srv/wiki/A", "/A"},
      {"/srv/wiki", "/srv", ""},
      {"wiki", "wikipedia/A", ""},
      {"wiki", "other/A", ""},
      {"wiki", "wiki/\xFF", "/\xEF\xBF\xBD"},
      {"wiki", "wiki/\xC2\x80", "/\xC2\x80"},
      {"wiki", "wiki/\xC1\xBF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"wiki", "wiki/\xE2\x82", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"wiki", "wiki/\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9"},
      {"w\xFFki", "w\xFFki/A", "/A"},
  };
  for (const Case& c : cases) {
    // devavName receives just the path and takes the root from this global, so it has to be set
    // before each call.
    rootWikiDir = c.root;
    EXPECT_EQ(devavName(c.path), c.name)
        << "root \"" << c.root << "\", path \"" << c.path << "\"";
  }
}

// A revision candidate's files, and what checking it gives.
struct RevisionCase {
  const char* candidate;
  std::map<std::string, std::string> files;  // a name ending in "/" is a dir
  // Compared with the whole error message, so rewording a message in the walk means changing the
  // rows here.
  const char* failure;                       // "" for a confirmed revision
  // The confirmed revision's fields; a path with a "/" is relative to the
  // hypha directory.
  int64_t id;
  const char* name;
  const char* textPath;
  const char* binaryPath;
  const char* mimeType;
  // True in the rows where m.json cannot be decoded. A missing t.txt or b is reported through the
  // returned error alone.
  bool errorLine;  // whether the trace shows an Error line
};

TEST(MakeRevisionTest, Table) {
  const RevisionCase cases[] = {
      {"0",
       {{"m.json", R"({"mimeType":"application/x-hypha","name":"n"})"},
        {"t.txt", "text"}},
       "",
       0,
       "n",
       "0/t.txt",
       "",
       "application/x-hypha",
       false},
      {"1",
       {{"m.json", "{}"}, {"t.txt", ""}},
       "makeRevision: b file not present",
       0,
       "",
       "",
       "",
       "",
       false},
      {"2",
       {{"m.json", R"({"mimeType":"image/png","BinaryPath":"x"})"},
        {"t.txt", ""},
        {"b", ""}},
       "",
       2,
       "",
       "2/t.txt",
       "2/b",
       "image/png",
       false},
      // The document's own paths and Id give way to the scan's, except the
      // binary path of a revision without binary content.
      {"3",
       {{"m.json", R"({"mimeType":"application/x-hypha","Id":9,
                       "TextPath":"x","BinaryPath":"kept"})"},
        {"t.txt", ""}},
       "",
       3,
       "",
       "3/t.txt",
       "kept",
       "application/x-hypha",
       false},
      {"4",
       {{"m.json", R"({"mimeType":"Application/x-hypha"})"}, {"t.txt", ""}},
       "makeRevision: b file not present",
       0,
       "",
       "",
       "",
       "",
       false},
      {"5",
       {{"m.json", "null"}, {"t.txt", ""}, {"b", ""}},
       "",
       5,
       "",
       "5/t.txt",
       "5/b",
       "",
       false},
      {"6",
       {{"m.json", "{"}, {"t.txt", ""}, {"b", ""}},
       "unexpected end of input at offset 1",
       0,
       "",
       "",
       "",
       "",
       true},
      {"7",
       {{"m.json", "{}"}, {"b", ""}},
       "makeRevision: m.json and t.txt files are not found",
       0,
       "",
       "",
       "",
       "",
       false},
      {"8",
       {{"m.json", "{}"}, {"t.txt/", ""}, {"b", ""}},
       "makeRevision: m.json and t.txt files are not found",
       0,
       "",
       "",
       "",
       "",
       false},
      {"9",
       {{"m.json", R"({"Id":"1"})"}, {"t.txt", ""}, {"b", ""}},
       "\"Id\" must be an integer, found a string at offset 6",
       0,
       "",
       "",
       "",
       "",
       true},
      {"1a",
       {{"m.json", "{}"}, {"t.txt", ""}, {"b/", ""}},
       "makeRevision: b file not present",
       0,
       "",
       "",
       "",
       "",
       false},
      {"-3",
       {{"m.json", "{}"}, {"t.txt", ""}, {"b", ""}},
       "",
       -3,
       "",
       "-3/t.txt",
       "-3/b",
       "",
       false},
  };
  for (const RevisionCase& c : cases) {
    SCOPED_TRACE(std::string("candidate ") + c.candidate);
    TreePlan plan;
    plan.dir(c.candidate);
    for (const auto& [name, content] : c.files) {
      if (name.back() == '/') {
        plan.dir(std::string(c.candidate) + "/" + name);
      } else {
        plan.file(std::string(c.candidate) + "/" + name, content);
      }
    }
    askBothWays(plan, [&](const char*, const std::string& root, KeptScan& kept,
                          WalkIo& io) {
      const auto pathOf = [&](const std::string& relative) {
        return root + "/" + relative;
      };
      Writer& out = kept.out;
      const ListedDirectory* directory = nullptr;
      ASSERT_FALSE(io.enterRoot(root, directory));
      ASSERT_EQ(directory->plan.foundRevisionIds.size(), 1u);
      Revision revision;
      const std::string path = pathOf(c.candidate);
      CandidateBuffers buffers;
      Error error =
          makeRevision(io, 0, c.candidate, path, revision, buffers, kept.scan);
      // PlainIo does not tell its depth; its descriptors are counted instead.
      if (auto* scheduler = dynamic_cast<Scheduler*>(&io)) {
        EXPECT_EQ(scheduler->depth(), 1u);
      }
      EXPECT_EQ(kept.err.kept(), "");
      EXPECT_EQ(error.message, c.failure);
      EXPECT_EQ(static_cast<bool>(error), *c.failure != 0);
      EXPECT_EQ(out.kept().find(">\tError: ") != std::string::npos, c.errorLine)
          << out.kept();
      if (error) return;
      Revision expected;
      expected.Id = c.id;
      expected.Name = c.name;
      expected.TextPath = pathOf(c.textPath);
      expected.BinaryPath = c.binaryPath;
      if (expected.BinaryPath.find('/') != std::string::npos) {
        expected.BinaryPath = pathOf(c.binaryPath);
      }
      expected.MimeType = c.mimeType;
      EXPECT_EQ(String(revision), String(expected));
      EXPECT_TRUE(
          out.kept().ends_with(path + " >\t " + String(expected) + "\n"))
          << out.kept();
    });
  }
}

// One set of buffers serves candidate after candidate: nothing of one
// check is left for the next to find, neither a file of its listing nor a
// byte of its document.
TEST(MakeRevisionTest, BuffersKeptFromCandidateToCandidateCarryNothingOver) {
  TreePlan plan;
  plan.dir("1");
  plan.file("1/m.json", R"({"mimeType":"image/png","name":")" +
                            std::string(5000, 'x') + R"(","tags":["a"]})");
  plan.file("1/t.txt", "");
  plan.file("1/b", "");
  plan.dir("2");
  plan.file("2/m.json", R"({"mimeType":"image/png"})");
  plan.file("2/t.txt", "");
  plan.dir("3");
  plan.file("3/m.json", R"({"mimeType":"application/x-hypha"})");
  plan.file("3/t.txt", "");
  askBothWays(plan, [&](const char*, const std::string& root, KeptScan& kept,
                        WalkIo& io) {
    const auto pathOf = [&](const std::string& relative) {
      return root + "/" + relative;
    };
    const ListedDirectory* directory = nullptr;
    ASSERT_FALSE(io.enterRoot(root, directory));
    ASSERT_EQ(directory->plan.foundRevisionIds.size(), 3u);
    CandidateBuffers buffers;
    Revision revision;
    EXPECT_FALSE(
        makeRevision(io, 0, "1", pathOf("1"), revision, buffers, kept.scan));
    EXPECT_EQ(revision.Name.size(), 5000u);
    // The first candidate's "b" is not the second's.
    EXPECT_EQ(
        makeRevision(io, 1, "2", pathOf("2"), revision, buffers, kept.scan)
            .message,
        "makeRevision: b file not present");
    EXPECT_FALSE(
        makeRevision(io, 2, "3", pathOf("3"), revision, buffers, kept.scan));
    Revision expected;
    expected.Id = 3;
    expected.TextPath = pathOf("3/t.txt");
    expected.MimeType = "application/x-hypha";
    EXPECT_EQ(String(revision), String(expected));
    EXPECT_EQ(kept.err.kept(), "");
  });
}

// A candidate gone after its directory was listed.
TEST(MakeRevisionTest, UnlistableCandidateWritesOnlyItsFirstLine) {
  TreePlan plan;
  plan.dir("1");
  askBothWays(plan, [&](const char*, const std::string& root, KeptScan& kept,
                        WalkIo& io) {
    Revision revision;
    const ListedDirectory* directory = nullptr;
    ASSERT_FALSE(io.enterRoot(root, directory));
    ASSERT_EQ(directory->plan.foundRevisionIds.size(), 1u);
    const std::string gone = root + "/1";
    if (auto* memory = dynamic_cast<MemoryFileSystem*>(&kept.scan.fs)) {
      memory->remove(gone);
    } else {
      ASSERT_EQ(rmdir(gone.c_str()), 0);
    }
    CandidateBuffers buffers;
    Error error =
        makeRevision(io, 0, "1", "wiki/1", revision, buffers, kept.scan);
    EXPECT_TRUE(error);
    if (auto* scheduler = dynamic_cast<Scheduler*>(&io)) {
      EXPECT_EQ(scheduler->depth(), 1u);
    }
    EXPECT_EQ(kept.out.kept(), "wiki/1 >\t Checking for being a revision\n");
    EXPECT_EQ(kept.err.kept(),
              "hyphae: cannot list wiki/1: No such file or directory\n");
    EXPECT_EQ(kept.scan.unlisted, 1u);
  });
}

TEST(RecurFindHyphaeTest, OrderAndWhatIsDescendedInto) {
  TreePlan plan;
  plan.textHypha("wiki/B");
  plan.textHypha("wiki/B/C");
  plan.textHypha("wiki/A");
  plan.textHypha("wiki/A2/Hidden");  // a name with a digit is a candidate only
  plan.textHypha("wiki/0/Hidden");
  plan.textHypha("wiki/&&/Hidden");  // only excluded characters: ignored
  plan.dir("wiki/Linked");
  plan.link("B", "wiki/Link");
  plan.textHypha("wiki/mm.json");  // a directory, so descended into
  for (const Walked& walked : walkBothWays(plan)) {
    SCOPED_TRACE(walked.how);
    const std::string& root = walked.root;
    EXPECT_EQ(walked.names,
              (std::vector<std::string>{"/A", "/B/C", "/B", "/mm.json"}));
    const std::string_view trace = walked.trace;
    EXPECT_EQ(trace.find("Hidden"), std::string::npos);
    EXPECT_EQ(trace.find("wiki/Link >"), std::string::npos);
    EXPECT_NE(trace.find(root + " >\tFound A2 revision\n"), std::string::npos);
    // A "0" directory beside a directory named mm.json makes no hypha.
    EXPECT_NE(trace.find(root + " >\tFound 0 revision\n"), std::string::npos);
    EXPECT_TRUE(
        trace.ends_with(root + " >\t mm.json and 0/ not found, return\n"));
  }
}

TEST(RecurFindHyphaeTest, MetadataDocumentCases) {
  TreePlan plan;
  plan.textHypha("wiki/Empty", "");
  plan.textHypha("wiki/Empty/Below");
  plan.textHypha("wiki/Null", "null");
  plan.textHypha("wiki/Named", R"({"name":"Pear","Path":"elsewhere"})");
  plan.textRevision("wiki/Linked/0");
  plan.file("wiki/Linked/real.json", R"({"createdAt":-7})");
  plan.link("real.json", "wiki/Linked/mm.json");
  plan.textRevision("wiki/Dangling/0");
  plan.link("nowhere", "wiki/Dangling/mm.json");
  plan.file("wiki/ZeroLink/mm.json", "{}");
  plan.textRevision("wiki/ZeroLink/real0");
  plan.link("real0", "wiki/ZeroLink/0");
  plan.file("wiki/OnlyMeta/mm.json", "{}");
  plan.dir("wiki/OnlyZero/0");
  for (const Walked& walked : walkBothWays(plan)) {
    SCOPED_TRACE(walked.how);
    EXPECT_EQ(walked.names, (std::vector<std::string>{"/Empty/Below", "/Linked",
                                                      "Pear", "/Null"}));
    const std::string_view trace = walked.trace;
    const std::string& wiki = walked.root;
    EXPECT_NE(trace.find(wiki + "/Empty >\tError: empty document\n"),
              std::string::npos);
    EXPECT_NE(trace.find(wiki + "/Dangling >\tError: open " + wiki +
                         "/Dangling/mm.json: No such file or directory\n"),
              std::string::npos);
    EXPECT_NE(trace.find("\tDevav Pear found!\n" + wiki +
                         "/Named >\t Devav Pear "
                         "{\n\tpath elsewhere\n"),
              std::string::npos);
    EXPECT_NE(trace.find("\tpath " + wiki + "/Linked\n\tcreated at -7\n"),
              std::string::npos);
    EXPECT_NE(trace.find(wiki + "/ZeroLink >\t mm.json and 0/ not found"),
              std::string::npos);
    EXPECT_NE(trace.find(wiki + "/OnlyMeta >\t mm.json and 0/ not found"),
              std::string::npos);
    EXPECT_NE(trace.find(wiki + "/OnlyZero >\t mm.json and 0/ not found"),
              std::string::npos);
  }
}

TEST(RecurFindHyphaeTest, DocumentsLargerThanOneReadAreReadWhole) {
  // Files are read in pieces of 64 KiB, and a batch reads 16 KiB of each:
  // documents about either size, and of many pieces. Every piece holds
  // names of their own, so that a piece lost, read twice or out of place
  // shows.
  for (size_t size :
       {size_t{(16 << 10) - 1}, size_t{16 << 10}, size_t{(16 << 10) + 1},
        size_t{64 << 10}, size_t{(64 << 10) + 1}, size_t{(300 << 10) + 7}}) {
    SCOPED_TRACE("documents of " + std::to_string(size) + " bytes");
    std::vector<std::string> children;
    std::string document = R"({"createdAt": 42, "ChildrenNames": [)";
    const std::string end = "]}";
    for (size_t i = 0;; i++) {
      std::string child = "/C" + std::to_string(1000000 + i);
      if (document.size() + child.size() + 4 + end.size() > size) break;
      document += (i ? ",\"" : "\"") + child + "\"";
      children.push_back(child);
    }
    document.append(size - document.size() - end.size(), ' ');
    document += end;
    std::string comment;
    for (size_t i = 0; comment.size() + 80 < size; i++) {
      comment += "line " + std::to_string(i) + "; ";
    }
    const std::string revision =
        R"({"mimeType":"application/x-hypha","comment":")" + comment + "\"}";
    ASSERT_EQ(document.size(), size);

    TreePlan plan;
    plan.file("wiki/Big/mm.json", document);
    plan.file("wiki/Big/0/m.json", revision);
    plan.file("wiki/Big/0/t.txt", "");
    for (const Walked& walked : walkBothWays(plan)) {
      SCOPED_TRACE(walked.how);
      Devav expected;
      expected.Path = walked.root + "/Big";
      expected.Name = "/Big";
      expected.CreationTime = 42;
      expected.ChildrenNames = children;
      ASSERT_EQ(walked.hyphae.size(), 1u) << walked.trace.substr(0, 4000);
      EXPECT_TRUE(walked.hyphae[0] == String(expected))
          << "the hypha differs from the document's; it begins "
          << walked.hyphae[0].substr(0, 200) << ", has "
          << walked.hyphae[0].size() << " bytes, expected "
          << String(expected).size();
      Revision zero;
      zero.TextPath = walked.root + "/Big/0/t.txt";
      zero.MimeType = "application/x-hypha";
      zero.RevisionComment = comment;
      EXPECT_NE(walked.trace.find(" >\t " + String(zero) + "\n"),
                std::string::npos)
          << "the revision's comment was not read whole";
    }
  }
}

TEST(RecurFindHyphaeTest, CandidatesCheckedInListingOrder) {
  TreePlan plan;
  plan.file("wiki/mm.json", "{}");
  for (const char* candidate : {"0", "1", "10", "2", "007", "x9"}) {
    plan.file(std::string("wiki/") + candidate + "/m.json", "{}");
    plan.file(std::string("wiki/") + candidate + "/t.txt", "");
    plan.file(std::string("wiki/") + candidate + "/b", "");
  }
  for (const Walked& walked : walkBothWays(plan)) {
    SCOPED_TRACE(walked.how);
    std::string confirmed;
    std::string ids;
    const std::string& trace = walked.trace;
    for (size_t at = 0; (at = trace.find(">\t Confirmed revision ", at)) !=
                        std::string::npos;) {
      at += 22;
      confirmed += trace.substr(at, trace.find('\n', at) - at) + ",";
    }
    for (size_t at = 0;
         (at = trace.find(">\t Revision ", at)) != std::string::npos;) {
      at += 12;
      std::string id = trace.substr(at, trace.find(' ', at) - at);
      if (id != "file") ids += id + ",";
    }
    EXPECT_EQ(confirmed, "0,007,1,10,2,x9,");
    EXPECT_EQ(ids, "0,7,1,10,2,0,");
  }
}

TEST(RecurFindHyphaeTest, UnlistableRootWritesOnlyWelcomeAndItsMessage) {
  for (const char* root : {"", "/nonexistent/wiki"}) {
    for (const Walked& walked : walkBothWays(TreePlan(), root)) {
      SCOPED_TRACE(walked.how);
      EXPECT_TRUE(walked.hyphae.empty());
      EXPECT_EQ(walked.trace, std::string(root) + " >\tWelcome\n");
      EXPECT_EQ(walked.err, "hyphae: cannot list " + std::string(root) +
                                ": No such file or directory\n");
      EXPECT_EQ(walked.unlisted, 1u);
    }
  }
}

}  // namespace

namespace {

// The system's file system with listings made slow every `slowEvery`th one
// (0: none), as from a disk when `fromDisk` (each then reads a block), and
// the warming it is asked for kept. Its batch is the system's where there
// is one, else the memory file system's, which warms nothing but counts.
class SlowListings : public FileSystem, private Batch {
 public:
  // Far beyond what a listing takes by itself, even under the sanitizers
  // on a busy machine, and the time from which the walk judges a listing
  // slow.
  static constexpr auto kSlow = std::chrono::milliseconds(4);
  // Half of kSlow. A sleep does not end early, so a delayed listing takes at least 4 ms and lies
  // clearly above this limit, which the test below stores in the scan's slowListing.
  static constexpr auto kJudgedSlow = std::chrono::milliseconds(2);

  explicit SlowListings(size_t slowEvery, bool fromDisk = true)
      : slowEvery_(slowEvery), fromDisk_(fromDisk) {
    real_batch_ = real_.batch();
    // From here on, a non-null memory_ also serves as the sign that the system has no batch. It
    // owns the file system that real_batch_ was obtained from and so must be kept as long as that
    // pointer is used.
    if (!real_batch_) {
      MemoryFileSystem::Options options;
      options.batchCapacity = 64;
      options.room = 1 << 20;
      memory_ = std::make_unique<MemoryFileSystem>(options);
      real_batch_ = memory_->batch();
    }
  }

  int open(int dirFd, const char* name, int flags, uint64_t resolve) override {
    return real_.open(dirFd, name, flags, resolve);
  }
  int list(int fd, Listing& listing) override {
    if (slowEvery_ && listings_++ % slowEvery_ == 0) {
      std::this_thread::sleep_for(kSlow);
      if (fromDisk_) blocks_++;
    }
    return real_.list(fd, listing);
  }
  long read(int fd, char* buffer, size_t size, uint64_t offset) override {
    return real_.read(fd, buffer, size, offset);
  }
  int status(int fd, FileStatus& status) override {
    return real_.status(fd, status);
  }
  int statusAt(int dirFd, const char* name, FileStatus& status) override {
    return real_.statusAt(dirFd, name, status);
  }
  int close(int fd) override { return real_.close(fd); }
  size_t descriptorRoom() override { return real_.descriptorRoom(); }
  bool searchesEveryDirectory(int fd) override {
    return real_.searchesEveryDirectory(fd);
  }
  bool fillsEveryRead(int fd) override { return real_.fillsEveryRead(fd); }
  Batch* batch() override { return this; }

  // In the order of the requests, with repeats kept.
  std::vector<std::string> warmed;

 private:
  // Batch: the real one's, with every warming kept, and only warming sent
  // to the memory file system's, whose descriptors are not the system's.
  bool opensWithResolve() const override {
    return !memory_ && real_batch_->opensWithResolve();
  }
  size_t room(BatchOp::Kind kind) const override {
    if (memory_ && kind != BatchOp::Kind::kWarm) return 0;
    return real_batch_->room(kind);
  }
  bool submit(BatchOp& op) override {
    if (op.kind == BatchOp::Kind::kWarm) warmed.push_back(pathOf(op));
    if (memory_ && op.kind != BatchOp::Kind::kWarm) return false;
    return real_batch_->submit(op);
  }
  void send() override { real_batch_->send(); }
  BatchOp* finished(bool wait) override { return real_batch_->finished(wait); }
  size_t pending() const override { return real_batch_->pending(); }
  bool working() const override { return real_batch_->working(); }
  uint64_t blocksRead() override { return blocks_; }

  // What `op` warms, from the wiki's root: its directory's path is what
  // the system says of its descriptor.
  static std::string pathOf(const BatchOp& op) {
    char dir[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(op.dirFd);
    const ssize_t length = readlink(link.c_str(), dir, sizeof dir);
    if (length <= 0) return op.name;
    std::string path(dir, static_cast<size_t>(length));
    path = path + "/" + op.name;
    const std::string root = rootWikiDir + "/";
    return path.starts_with(root) ? path.substr(root.size()) : path;
  }

  FileSystem& real_ = systemFileSystem();
  Batch* real_batch_;
  std::unique_ptr<MemoryFileSystem> memory_;
  size_t slowEvery_;
  bool fromDisk_;
  size_t listings_ = 0;
  uint64_t blocks_ = 0;
};

}  // namespace

// On disk only: warming is the scheduler's, asked of the disk when its
// listings are slow; PlainIo warms nothing.
TEST(RecurFindHyphaeTest, WhatComesNextIsWarmedOnlyWhenListingsAreSlow) {
  // Forty hyphae, each with a revision and three nested hyphae beside it.
  TempTree tree;
  for (int hypha = 0; hypha < 10; hypha++) {
    const std::string top = "wiki/P" + std::string(1, char('a' + hypha));
    for (const std::string& dir :
         {top, top + "/Sa", top + "/Sb", top + "/Sc"}) {
      tree.file(dir + "/mm.json", "{}");
      tree.file(dir + "/0/m.json", R"({"mimeType": "application/x-hypha"})");
      tree.file(dir + "/0/t.txt", "");
    }
  }
  rootWikiDir = tree.path("wiki");
  auto scan = [&](SlowListings& fs) {
    Writer out{-1};
    Writer err{-1, Writer::Kind::kMessages};
    Scan scan{fs, out, err};
    scan.io.slowListing = SlowListings::kJudgedSlow;
    trace(out, recurFindHyphae(rootWikiDir, scan).from(0));
    EXPECT_EQ(err.kept(), "");
    return std::string(out.kept());
  };
  SlowListings fast(0);
  const std::string expected = scan(fast);
  EXPECT_TRUE(fast.warmed.empty()) << "warmed with every listing fast";
  // A listing from the disk now and then (one read of the directory in
  // forty; a listing takes two) is a tree in the caches.
  SlowListings sometimes(40);
  EXPECT_SAME_OUTPUT(scan(sometimes), expected);
  EXPECT_TRUE(sometimes.warmed.empty())
      << "warmed for a listing from the disk now and then";
  // Every listing slow, but none reads the disk: a busy machine, a tracer.
  SlowListings traced(1, false);
  EXPECT_SAME_OUTPUT(scan(traced), expected);
  EXPECT_TRUE(traced.warmed.empty())
      << "warmed for listings the disk had no part in";
  SlowListings disk(1);
  EXPECT_SAME_OUTPUT(scan(disk), expected);
  const std::set<std::string> warmed(disk.warmed.begin(), disk.warmed.end());
  // The hyphae listed once the disk was told: each one's own document, its
  // revision's, and its nested hyphae's with their first revisions'.
  for (const char* path : {"Pj/mm.json", "Pj/0/m.json", "Pj/Sa/mm.json",
                           "Pj/Sc/mm.json", "Pj/Sc/0/m.json"}) {
    EXPECT_TRUE(warmed.count(path)) << path << " was not warmed";
  }
  for (const std::string& path : warmed) {
    // A hypha's document or its first revision's, as "Pb/Sa/mm.json" or
    // "Pb/0/m.json", or a lookup in a directory the walk goes into, of a
    // name not there, which brings the directory's blocks in.
    const bool document =
        path.ends_with("/mm.json") || path.ends_with("/0/m.json");
    const size_t slash = path.rfind('/');
    const std::string dir = rootWikiDir + "/" + path.substr(0, slash);
    struct stat s;
    const bool lookup = slash != std::string::npos &&
                        stat(dir.c_str(), &s) == 0 && S_ISDIR(s.st_mode) &&
                        !dir.ends_with("/0") &&
                        lstat((rootWikiDir + "/" + path).c_str(), &s) != 0;
    EXPECT_TRUE(document || lookup)
        << "warmed " << path << ", which is not read";
  }
}
