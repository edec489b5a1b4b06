// Runs the built tool on fixture trees and compares its whole output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test/test_child.h"
#include "test/test_support.h"
#include "test/test_trace.h"
#include "test/test_tree.h"

namespace {

// Status 2 sets a call without a root apart from a scan that did not succeed, which ends with 1.
// The message must match to the byte, and nothing may reach standard output.
TEST(MainTest, MissingArgumentIsFatal) {
  TempTree tree;
  ChildRun run = runTool({"hyphae"}, tree.root());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "hyphae: Expected a root wiki pages directory\n");
}

// A tree with one hypha and the entries that look like parts of one but are
// not: a regular file "0", a directory "mm.json", a symbolic link to a
// directory, a nested hypha whose name holds a digit.
void buildMixedTree(const TempTree& tree) {
  tree.file("wiki/0", "");
  // An empty directory is entered all the same, and the list printed after it is "[]".
  tree.dir("wiki/Aardvark");
  tree.file("wiki/Apple/mm.json",
            R"({"createdAt": 5, "ChildrenNames": ["/Apple/Seed"]})");
  // The number 1e400 is beyond the range of a double, but it lies in "links", which the trace does
  // not show: the revision must still be confirmed, with its name and tags.
  tree.file("wiki/Apple/0/m.json",
            R"({"mimeType": "application/x-hypha", "name": "first",
                "tags": ["a", "b"], "links": {"x": [1e400]}})");
  tree.file("wiki/Apple/0/t.txt", "Apples are red.");
  // The digit makes "Seed2" match both as a hypha and as a revision, and it is then taken for a
  // revision: it is never entered, so its own mm.json and 0/ give no hypha.
  tree.file("wiki/Apple/Seed2/mm.json", "{}");
  tree.file("wiki/Apple/Seed2/0/m.json", "{}");
  // The name matches as a hypha's, but a link is not followed: the output has no "Going deeper to
  // Link".
  tree.link("Apple", "wiki/Link");
  // Being a directory, this does not count as the root's mm.json; it is entered like any other
  // subdirectory.
  tree.dir("wiki/mm.json");
}

// Entries come in byte order: digits, then capitals, then small letters. A hypha prints the list
// gathered below it, itself included, and the directory that entered it prints its own grown list
// after it returns. So Apple's list stands twice, while Aardvark, which is no hypha, leaves only
// the "[]" of its parent.
const char kMixedTreeOutput[] =
    "wiki >\tWelcome\n"
    "wiki >\t 0 matched h, r: false true\n"
    "wiki >\t Aardvark matched h, r: true false\n"
    "wiki >\tGoing deeper to Aardvark\n"
    "wiki/Aardvark >\tWelcome\n"
    "wiki/Aardvark >\t looked at everything\n"
    "wiki/Aardvark >\t mm.json and 0/ not found, return\n"
    "[]\n"
    "wiki >\t Apple matched h, r: true false\n"
    "wiki >\tGoing deeper to Apple\n"
    "wiki/Apple >\tWelcome\n"
    "wiki/Apple >\t 0 matched h, r: false true\n"
    "wiki/Apple >\tFound 0 revision\n"
    "wiki/Apple >\t Seed2 matched h, r: true true\n"
    "wiki/Apple >\tFound Seed2 revision\n"
    "wiki/Apple >\t mm.json matched h, r: true false\n"
    "wiki/Apple >\tFound mm.json\n"
    "wiki/Apple >\t looked at everything\n"
    "wiki/Apple >\t mm.json and 0/ found\n"
    "wiki/Apple >\t Suspecting these to be revisions: [0 Seed2]\n"
    "wiki/Apple/0 >\t Checking for being a revision\n"
    "wiki/Apple/0 >\t Found m.json\n"
    "wiki/Apple/0 >\t Found t.txt\n"
    "wiki/Apple/0 >\t Revision file structure OK\n"
    "wiki/Apple/0 >\t Unmarshaling wiki/Apple/0/m.json\n"
    "wiki/Apple/0 >\t Revision 0 created at 0 {\n"
    "\tname: first\n"
    "\ttextPath: wiki/Apple/0/t.txt\n"
    "\tmarkup: \n"
    "\tbinaryPath: \n"
    "\tmimeType: application/x-hypha\n"
    "\ttags: [a b]\n"
    "\trevisionAuthor: \n"
    "\trevisionComment: \n"
    "}\n"
    "wiki/Apple >\t Confirmed revision 0\n"
    "wiki/Apple/Seed2 >\t Checking for being a revision\n"
    "wiki/Apple >\t Unmarshaling wiki/Apple/mm.json\n"
    "\tDevav /Apple found!\n"
    "wiki/Apple >\t Devav /Apple {\n"
    "\tpath wiki/Apple\n"
    "\tcreated at 5\n"
    "\tchild of \n"
    "\tfather of [/Apple/Seed]\n"
    "\t}\n"
    "\n"
    "[Devav /Apple {\n"
    "\tpath wiki/Apple\n"
    "\tcreated at 5\n"
    "\tchild of \n"
    "\tfather of [/Apple/Seed]\n"
    "\t}\n"
    "]\n"
    "[Devav /Apple {\n"
    "\tpath wiki/Apple\n"
    "\tcreated at 5\n"
    "\tchild of \n"
    "\tfather of [/Apple/Seed]\n"
    "\t}\n"
    "]\n"
    "wiki >\t Link matched h, r: true false\n"
    "wiki >\t mm.json matched h, r: true false\n"
    "wiki >\tGoing deeper to mm.json\n"
    "wiki/mm.json >\tWelcome\n"
    "wiki/mm.json >\t looked at everything\n"
    "wiki/mm.json >\t mm.json and 0/ not found, return\n"
    "[Devav /Apple {\n"
    "\tpath wiki/Apple\n"
    "\tcreated at 5\n"
    "\tchild of \n"
    "\tfather of [/Apple/Seed]\n"
    "\t}\n"
    "]\n"
    "wiki >\t looked at everything\n"
    "wiki >\t mm.json and 0/ not found, return\n"
    "flexing hard\n"
    "Devav /Apple {\n"
    "\tpath wiki/Apple\n"
    "\tcreated at 5\n"
    "\tchild of \n"
    "\tfather of [/Apple/Seed]\n"
    "\t}\n"
    "\n";

TEST(MainTest, MixedTreeWholeOutput) {
  TempTree tree;
  buildMixedTree(tree);
  ChildRun run = runTool({"hyphae", "wiki"}, tree.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_SAME_OUTPUT(run.out, kMixedTreeOutput);
  EXPECT_EQ(run.err, "");
}

// Two nested hyphae: names and parent names, and the accumulated lists.
void buildNestedTree(const TempTree& tree) {
  // A document that is just null is accepted as one with no fields: A is found, with creation time
  // 0 and no children.
  tree.file("wiki/A/mm.json", "null");
  tree.file("wiki/A/0/m.json", R"({"mimeType": "image/png"})");
  tree.file("wiki/A/0/t.txt", "");
  tree.file("wiki/A/0/b", "\x89PNG");
  // The hypha is listed like any other; nothing in its trace tells that "deleted" was set.
  tree.file("wiki/A/B/mm.json", R"({"deleted": true})");
  // Null gives no MIME type, so revision 0 of B is read but neither shown nor confirmed. B is
  // found nevertheless, as that takes only mm.json and 0/.
  tree.file("wiki/A/B/0/m.json", "null");
  tree.file("wiki/A/B/0/t.txt", "");
}

// The output for the root as given; lines about the root itself show it
// exactly as given, every other path is cleaned.
std::string nestedTreeOutput(const std::string& root) {
  const std::string r = root + " >\t";
  // B is entered while A's entries are still being gone through, between "0" and "mm.json", and
  // A's revisions are checked only after its last entry. That is why all of B's lines stand inside
  // A's, and why B comes before A in each list that holds both.
  return r + "Welcome\n" + r + " A matched h, r: true false\n" + r +
         "Going deeper to A\n"
         "wiki/A >\tWelcome\n"
         "wiki/A >\t 0 matched h, r: false true\n"
         "wiki/A >\tFound 0 revision\n"
         "wiki/A >\t B matched h, r: true false\n"
         "wiki/A >\tGoing deeper to B\n"
         "wiki/A/B >\tWelcome\n"
         "wiki/A/B >\t 0 matched h, r: false true\n"
         "wiki/A/B >\tFound 0 revision\n"
         "wiki/A/B >\t mm.json matched h, r: true false\n"
         "wiki/A/B >\tFound mm.json\n"
         "wiki/A/B >\t looked at everything\n"
         "wiki/A/B >\t mm.json and 0/ found\n"
         "wiki/A/B >\t Suspecting these to be revisions: [0]\n"
         "wiki/A/B/0 >\t Checking for being a revision\n"
         "wiki/A/B/0 >\t Found m.json\n"
         "wiki/A/B/0 >\t Found t.txt\n"
         "wiki/A/B/0 >\t Revision file structure OK\n"
         "wiki/A/B/0 >\t Unmarshaling wiki/A/B/0/m.json\n"
         "wiki/A/B >\t Unmarshaling wiki/A/B/mm.json\n"
         "\tDevav /A/B found!\n"
         "wiki/A/B >\t Devav /A/B {\n"
         "\tpath wiki/A/B\n"
         "\tcreated at 0\n"
         "\tchild of /A\n"
         "\tfather of []\n"
         "\t}\n"
         "\n"
         "[Devav /A/B {\n\tpath wiki/A/B\n\tcreated at 0\n\tchild of /A\n"
         "\tfather of []\n\t}\n]\n"
         "[Devav /A/B {\n\tpath wiki/A/B\n\tcreated at 0\n\tchild of /A\n"
         "\tfather of []\n\t}\n]\n"
         "wiki/A >\t mm.json matched h, r: true false\n"
         "wiki/A >\tFound mm.json\n"
         "wiki/A >\t looked at everything\n"
         "wiki/A >\t mm.json and 0/ found\n"
         "wiki/A >\t Suspecting these to be revisions: [0]\n"
         "wiki/A/0 >\t Checking for being a revision\n"
         "wiki/A/0 >\t Found b\n"
         "wiki/A/0 >\t Found m.json\n"
         "wiki/A/0 >\t Found t.txt\n"
         "wiki/A/0 >\t Revision file structure OK\n"
         "wiki/A/0 >\t Unmarshaling wiki/A/0/m.json\n"
         "wiki/A/0 >\t Revision 0 created at 0 {\n"
         "\tname: \n"
         "\ttextPath: wiki/A/0/t.txt\n"
         "\tmarkup: \n"
         "\tbinaryPath: wiki/A/0/b\n"
         "\tmimeType: image/png\n"
         "\ttags: []\n"
         "\trevisionAuthor: \n"
         "\trevisionComment: \n"
         "}\n"
         "wiki/A >\t Confirmed revision 0\n"
         "wiki/A >\t Unmarshaling wiki/A/mm.json\n"
         "\tDevav /A found!\n"
         "wiki/A >\t Devav /A {\n"
         "\tpath wiki/A\n"
         "\tcreated at 0\n"
         "\tchild of \n"
         "\tfather of []\n"
         "\t}\n"
         "\n"
         "[Devav /A/B {\n\tpath wiki/A/B\n\tcreated at 0\n\tchild of /A\n"
         "\tfather of []\n\t}\n"
         " Devav /A {\n\tpath wiki/A\n\tcreated at 0\n\tchild of \n"
         "\tfather of []\n\t}\n]\n"
         "[Devav /A/B {\n\tpath wiki/A/B\n\tcreated at 0\n\tchild of /A\n"
         "\tfather of []\n\t}\n"
         " Devav /A {\n\tpath wiki/A\n\tcreated at 0\n\tchild of \n"
         "\tfather of []\n\t}\n]\n" +
         r + " looked at everything\n" + r +
         " mm.json and 0/ not found, return\n"
         "flexing hard\n"
         "Devav /A/B {\n\tpath wiki/A/B\n\tcreated at 0\n\tchild of /A\n"
         "\tfather of []\n\t}\n"
         "\n"
         "flexing hard\n"
         "Devav /A {\n\tpath wiki/A\n\tcreated at 0\n\tchild of \n"
         "\tfather of []\n\t}\n"
         "\n";
}

TEST(MainTest, NamesDoNotDependOnHowTheRootIsWritten) {
  TempTree tree;
  buildNestedTree(tree);
  // All four mean the same directory. With "wiki//" the root's lines begin "wiki// >", yet the
  // child is still "wiki/A" and its name "/A".
  for (const std::string root : {"wiki", "wiki/", "./wiki", "wiki//"}) {
    ChildRun run = runTool({"hyphae", root}, tree.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_SAME_OUTPUT(run.out, nestedTreeOutput(root)) << "root " << root;
  }
}

// `trace`, a scan of the root written "wiki", as it reads for the root
// written `written`, whose cleaned form is `cleaned`: the root's own lines
// show the root as written, every path below it is the cleaned join, and
// the names stay.
std::string respelled(const std::string& trace, const std::string& written,
                      const std::string& cleaned) {
  // A cleaned root of "." vanishes from the paths below it, so "wiki/A" becomes "A"; with
  // "../wiki" it becomes "../wiki/A".
  const std::string below = cleaned == "." ? "" : cleaned + "/";
  std::string out;
  for (size_t i = 0; i < trace.size();) {
    const bool lineStart = i == 0 || trace[i - 1] == '\n';
    // A path starts only at the start of a line or after a space or tab. Without this, a "wiki/"
    // in the middle of a longer path would be replaced too.
    const bool wordStart =
        lineStart || trace[i - 1] == ' ' || trace[i - 1] == '\t';
    // The root's own prefix, 7 characters with its tab, takes the root as written. For "./wiki/"
    // these lines begin "./wiki/ >", while the branch below turns "wiki/A" into "wiki/A" again,
    // from the cleaned form.
    if (lineStart && trace.compare(i, 7, "wiki >\t") == 0) {
      out += written + " >\t";
      i += 7;
    } else if (wordStart && trace.compare(i, 5, "wiki/") == 0) {
      out += below;
      i += 5;
    } else {
      // Everything else, hypha names such as "/A/B" included, is copied unchanged: a name does not
      // depend on the root's spelling.
      out += trace[i++];
    }
  }
  return out;
}

// However the root is written, from wherever, the hyphae keep their names.
TEST(MainTest, EveryWayOfWritingTheRootNamesTheSameHyphae) {
  TempTree tree;
  const FixtureDir wiki = tree.dir("wiki");
  wiki.textHypha("A");
  wiki.textHypha("A/B");
  // C itself is not a hypha and only holds one, so the trace also covers a directory that is
  // merely passed through.
  wiki.textHypha("C/D");
  wiki.file("C/note", "");
  tree.dir("elsewhere");
  // One trace, for the plain spelling, serves all the cases; respelled() derives each expected
  // output from it.
  const std::string trace = FixtureTrace(tree.root(), "wiki").out();
  // Canonical, so that no symbolic link, "." or ".." is left in it and its cleaned form is the
  // path itself.
  const std::string absolute =
      std::filesystem::canonical(tree.path("wiki")).string();
  struct Case {
    const char* cwd;  // below the tree's folder
    std::string root;
    std::string cleaned;
  };
  // The cleaned form follows from the text of the root alone. From "wiki/A" the root ".." stays
  // "..", and its hypha A is shown at "../A", though the directory is the same "wiki".
  const Case cases[] = {
      {".", "wiki", "wiki"},
      {".", "wiki/", "wiki"},
      {".", "wiki//", "wiki"},
      {".", "./wiki", "wiki"},
      {".", "./wiki/", "wiki"},
      {".", "elsewhere/../wiki", "wiki"},
      {"wiki", ".", "."},
      {"wiki", "./", "."},
      {"wiki", ".//", "."},
      {"wiki", "../wiki", "../wiki"},
      {"elsewhere", "../wiki", "../wiki"},
      {"elsewhere", "../wiki/", "../wiki"},
      {"wiki/A", "..", ".."},
      {"wiki/A", "../", ".."},
      {"elsewhere", absolute, absolute},
      {"elsewhere", absolute + "/", absolute},
      {"elsewhere", absolute + "//", absolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("hyphae ") + c.root + " in " + c.cwd);
    const ChildRun run = runTool({"hyphae", c.root}, tree.path(c.cwd));
    EXPECT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_EQ(run.err, "");
    EXPECT_SAME_OUTPUT(run.out, respelled(trace, c.root, c.cleaned));
  }
}

// The root itself a hypha, given as "wiki/".
void buildRootHypha(const TempTree& tree) {
  // Empty documents: the hypha is found with nothing but defaults, and its revision, having no
  // MIME type, is not confirmed.
  tree.file("wiki/mm.json", "{}");
  tree.file("wiki/0/m.json", "{}");
  tree.file("wiki/0/t.txt", "");
}

// The root has no name of its own, hence the two spaces in "Devav  found!". Its path keeps the
// slash as given, while the revision's is the cleaned "wiki/0". The list is printed only once, as
// there is no parent to print it again.
const char kRootHyphaOutput[] =
    "wiki/ >\tWelcome\n"
    "wiki/ >\t 0 matched h, r: false true\n"
    "wiki/ >\tFound 0 revision\n"
    "wiki/ >\t mm.json matched h, r: true false\n"
    "wiki/ >\tFound mm.json\n"
    "wiki/ >\t looked at everything\n"
    "wiki/ >\t mm.json and 0/ found\n"
    "wiki/ >\t Suspecting these to be revisions: [0]\n"
    "wiki/0 >\t Checking for being a revision\n"
    "wiki/0 >\t Found m.json\n"
    "wiki/0 >\t Found t.txt\n"
    "wiki/0 >\t Revision file structure OK\n"
    "wiki/0 >\t Unmarshaling wiki/0/m.json\n"
    "wiki/ >\t Unmarshaling wiki/mm.json\n"
    "\tDevav  found!\n"
    "wiki/ >\t Devav  {\n\tpath wiki/\n\tcreated at 0\n\tchild of \n"
    "\tfather of []\n\t}\n\n"
    "[Devav  {\n\tpath wiki/\n\tcreated at 0\n\tchild of \n"
    "\tfather of []\n\t}\n]\n"
    "flexing hard\n"
    "Devav  {\n\tpath wiki/\n\tcreated at 0\n\tchild of \n"
    "\tfather of []\n\t}\n\n";

TEST(MainTest, RootThatIsItselfAHypha) {
  TempTree tree;
  buildRootHypha(tree);
  ChildRun run = runTool({"hyphae", "wiki/"}, tree.root());
  EXPECT_EQ(run.status, 0);
  EXPECT_SAME_OUTPUT(run.out, kRootHyphaOutput);
}

// Hyphae whose names begin with ".": under a root written "wiki/" or
// "./wiki" their paths are cleaned the slow way.
void buildDotTree(const TempTree& tree) {
  tree.textHypha("wiki/.Hidden");
  // "..Deeper" is an ordinary name that only begins like the parent directory. Cleaning that
  // looked at the first two characters alone would take it for a step up and lose ".Hidden" from
  // the path.
  tree.textHypha("wiki/.Hidden/..Deeper");
}

std::string dotTreeOutput(const std::string& root) {
  const std::string r = root + " >\t", d1 = "wiki/.Hidden",
                    d2 = "wiki/.Hidden/..Deeper";
  const std::string deeper = hyphaText("/.Hidden/..Deeper", d2, "/.Hidden");
  const std::string hidden = hyphaText("/.Hidden", d1, "");
  // The part both hyphae share: from the entry "0" to the hypha's own text, without the lists,
  // which differ. It fits .Hidden as well because "." sorts before "0", so ..Deeper is finished
  // before .Hidden comes to its own 0/.
  auto hyphaEnd = [](const std::string& d, const std::string& name,
                     const std::string& text) {
    return d + " >\t 0 matched h, r: false true\n" + d +
           " >\tFound 0 revision\n" + d +
           " >\t mm.json matched h, r: true false\n" + d +
           " >\tFound mm.json\n" + d + " >\t looked at everything\n" + d +
           " >\t mm.json and 0/ found\n" + d +
           " >\t Suspecting these to be revisions: [0]\n" +
           textRevisionTrace(d + "/0", "0") + d +
           " >\t Confirmed revision 0\n" + d + " >\t Unmarshaling " + d +
           "/mm.json\n\tDevav " + name + " found!\n" + d + " >\t " + text +
           "\n";
  };
  // The inner hypha is gathered first, so the lists grow from one entry to two, and the closing
  // listing has the same order.
  return r + "Welcome\n" + r + " .Hidden matched h, r: true false\n" + r +
         "Going deeper to .Hidden\n" + d1 + " >\tWelcome\n" + d1 +
         " >\t ..Deeper matched h, r: true false\n" + d1 +
         " >\tGoing deeper to ..Deeper\n" + d2 + " >\tWelcome\n" +
         hyphaEnd(d2, "/.Hidden/..Deeper", deeper) + "[" + deeper + "]\n[" +
         deeper + "]\n" + hyphaEnd(d1, "/.Hidden", hidden) + "[" + deeper +
         " " + hidden + "]\n[" + deeper + " " + hidden + "]\n" + r +
         " looked at everything\n" + r +
         " mm.json and 0/ not found, return\n"
         "flexing hard\n" +
         deeper + "\nflexing hard\n" + hidden + "\n";
}

TEST(MainTest, HyphaeNamedWithADotUnderAnyRoot) {
  TempTree tree;
  buildDotTree(tree);
  for (const std::string root : {"wiki", "wiki/", "./wiki"}) {
    ChildRun run = runTool({"hyphae", root}, tree.root());
    EXPECT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_SAME_OUTPUT(run.out, dotTreeOutput(root)) << "root " << root;
  }
}

TEST(MainTest, ClosedStandardStreamsChangeNothing) {
  // With standard input closed the root gets descriptor 0; with standard
  // error closed as well, the next directory opened gets 2.
  struct Case {
    const char* what;
    bool closeStderr;
  };
  const Case cases[] = {
      {"standard input closed", false},
      {"standard input and standard error closed", true},
  };
  // Two trees, since the descriptors are used differently: in one the root is only listed, in the
  // other its own documents are read through it as well.
  TempTree mixed, rooted;
  buildMixedTree(mixed);
  buildRootHypha(rooted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildOptions options;
    options.closeStdin = true;
    options.closeStderr = c.closeStderr;
    // Descriptor 0 is a valid one. Were it taken for "none" anywhere, the root would count as
    // closed or missing and the output would differ.
    ChildRun run = runTool({"hyphae", "wiki"}, mixed.root(), options);
    EXPECT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_SAME_OUTPUT(run.out, kMixedTreeOutput);
    EXPECT_EQ(run.err, "");
    // The same options again, now with the hypha's mm.json and revision lying directly below the
    // root that holds descriptor 0.
    run = runTool({"hyphae", "wiki/"}, rooted.root(), options);
    EXPECT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_SAME_OUTPUT(run.out, kRootHyphaOutput);
    EXPECT_EQ(run.err, "");
  }
}

// The error number openat2 fails with in a child under the runner's filter
// for `error`; 0 if it succeeds.
int openat2ErrorUnderFilter(int error) {
  // Built before the fork, so that the child only has to load it and make the call.
  const std::vector<sock_filter> filter = openat2Filter(error);
  pid_t pid = fork();
  if (pid == 0) {
    // 255 is none of the error numbers asked for, so a filter that could not be loaded is not
    // mistaken for one that works.
    if (!loadFilter(filter)) _exit(255);
    // All zero to begin with: the kernel refuses a call whose unused fields are set, and that
    // EINVAL would look like the filter's.
    open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    long fd = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    // The error number travels as the exit status, which has room for 8 bits; ENOSYS, 38 on Linux,
    // arrives as 38.
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which equals no error number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MainTest, WithoutOpenat2TheOutputIsTheSame) {
  // An old kernel lacks openat2 (ENOSYS), a sandbox may refuse it with an
  // error of its choice, and not the ring's own: subdirectories are then
  // opened with openat.
  TempTree tree;
  buildNestedTree(tree);
  const ChildRun plain = runTool({"hyphae", "wiki"}, tree.root());
  ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
  for (int error : {ENOSYS, EPERM, EINVAL, E2BIG, EACCES, EOPNOTSUPP}) {
    SCOPED_TRACE(std::string("openat2 failing with ") + strerrorname_np(error));
    // Checked first for each error: if the filter did nothing, the tool would go on using openat2
    // and the comparison below would pass without showing anything.
    ASSERT_EQ(openat2ErrorUnderFilter(error), error)
        << "the filter does not make openat2 fail";
    ChildOptions options;
    options.denyOpenat2 = error;
    ChildRun run = runTool({"hyphae", "wiki"}, tree.root(), options);
    EXPECT_TRUE(run.exitedWith(0)) << run.describe();
    EXPECT_EQ(run.err, "");
    // Compared with the run of the same build without a filter, so only the way directories are
    // opened can make a difference.
    EXPECT_SAME_OUTPUT(run.out, plain.out);
  }
}

// Documents a batch leaves to be read alone, each for its own reason: a
// long mm.json, and revisions whose m.json is a fifo, a link, broken JSON, a
// directory and a document with no MIME type.
void buildOddDocumentsTree(const TempTree& tree) {
  // The 20000 spaces lie inside the object, so the document is long but valid, and its creation
  // time of 7 shows in the output that it was read to its end.
  tree.file("wiki/Odd/mm.json",
            "{\"createdAt\": 7" + std::string(20000, ' ') + "}");
  // The index is also the revision's name: 0 has the fifo, 1 the link, 2 the broken JSON, 3 the
  // directory and 4 the plain document. The expected output counts on this order.
  const char* kinds[] = {"fifo", "link", "broken", "dir", "fine"};
  for (int r = 0; r < 5; r++) {
    const std::string revision = "wiki/Odd/" + std::to_string(r);
    // Each revision has its text, so only the m.json decides how it fares.
    tree.file(revision + "/t.txt", "");
    const std::string kind = kinds[r];
    if (kind == "fifo") tree.fifo(revision + "/m.json");
    // The target is taken from the link's own directory, wiki/Odd/1, and so leads to the plain
    // document of revision 4.
    if (kind == "link") tree.link("../4/m.json", revision + "/m.json");
    // Nine characters and then nothing, hence the "unexpected end of input at offset 9" expected
    // for it.
    if (kind == "broken") tree.file(revision + "/m.json", "{\"name\": ");
    if (kind == "dir") tree.dir(revision + "/m.json");
    if (kind == "fine") tree.file(revision + "/m.json", "{\"name\": \"ok\"}");
  }
}

// `text` with its one `from` made `to`.
std::string replacedOnce(std::string text, const std::string& from,
                         const std::string& to) {
  const size_t at = text.find(from);
  // Searching again from the next character finds even an overlapping second match. Throwing keeps
  // a changed expected text from being spliced in the wrong place, or not at all, unnoticed.
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::logic_error("not once in the expected output: " + visible(from));
  }
  return text.replace(at, from.size(), to);
}

// The trace of the nested, mixed and odd-documents trees built in one
// "wiki": the nested tree's hypha A comes after the file "0", Odd after
// Link; what the root gathers grows by each.
std::string nestedMixedOddOutput() {
  const std::string b =
      "Devav /A/B {\n\tpath wiki/A/B\n\tcreated at 0\n\tchild of /A\n"
      "\tfather of []\n\t}\n";
  const std::string a = hyphaText("/A", "wiki/A", "");
  const std::string apple =
      "Devav /Apple {\n\tpath wiki/Apple\n\tcreated at 5\n\tchild of \n"
      "\tfather of [/Apple/Seed]\n\t}\n";
  const std::string odd =
      "Devav /Odd {\n\tpath wiki/Odd\n\tcreated at 7\n\tchild of \n"
      "\tfather of []\n\t}\n";
  const std::string r = "wiki >\t", d = "wiki/Odd >\t";
  const std::string rootEnd =
      r + " looked at everything\n" + r + " mm.json and 0/ not found, return\n";
  const std::string welcome = r + "Welcome\n";
  const std::string file0 = r + " 0 matched h, r: false true\n";

  const std::string nested = nestedTreeOutput("wiki");
  // What the nested tree prints for A alone: the root's welcome is cut from the front, and
  // everything from the root's "looked at everything" on from the end. The search cannot stop at
  // A's or B's own such line, as those begin "wiki/A".
  const std::string nestedA =
      nested.substr(welcome.size(), nested.find(rootEnd) - welcome.size());
  std::string oddA = d + "Welcome\n";
  // First all five are matched as entries; they are looked into only in the second loop, once
  // mm.json and the end of the listing have been traced.
  for (int k = 0; k < 5; k++) {
    const std::string n = std::to_string(k);
    oddA += d + " " + n + " matched h, r: false true\n" + d + "Found " + n +
            " revision\n";
  }
  oddA += d + " mm.json matched h, r: true false\n" + d + "Found mm.json\n" +
          d + " looked at everything\n" + d + " mm.json and 0/ found\n" + d +
          " Suspecting these to be revisions: [0 1 2 3 4]\n";
  for (int k = 0; k < 5; k++) {
    const std::string v = "wiki/Odd/" + std::to_string(k);
    oddA += v + " >\t Checking for being a revision\n";
    // A directory in the place of m.json is not reported as found, so the revision lacks a part:
    // it gets no "structure OK" line and nothing is read.
    if (k == 3) {  // its m.json a directory
      oddA += v + " >\t Found t.txt\n";
      continue;
    }
    // The fifo, the link and the broken document all pass the check by name; what is wrong with
    // them shows only on reading.
    oddA += v + " >\t Found m.json\n" + v + " >\t Found t.txt\n" + v +
            " >\t Revision file structure OK\n" + v + " >\t Unmarshaling " + v +
            "/m.json\n";
    // No "Confirmed" line follows for any of the five: 0 and 2 end in an error, 1 and 4 read a
    // document without a MIME type.
    if (k == 0)
      oddA += v + " >\tError: read " + v + "/m.json: not a regular file\n";
    if (k == 2) oddA += v + " >\tError: unexpected end of input at offset 9\n";
  }
  // Failed revisions do not cost the hypha its place. Its own list holds only itself; the root's
  // longer list is added where this piece is spliced in.
  oddA += d + " Unmarshaling wiki/Odd/mm.json\n\tDevav /Odd found!\n" + d +
          " " + odd + "\n[" + odd + "]\n";

  std::string mixed = kMixedTreeOutput;
  // "A" sorts after "0" and before "Aardvark", of which it is the beginning.
  mixed = replacedOnce(mixed, welcome + file0, welcome + file0 + nestedA);
  // The root's list was empty at this point in the mixed tree alone; now it already holds B and A.
  mixed = replacedOnce(
      mixed, "wiki/Aardvark >\t mm.json and 0/ not found, return\n[]\n",
      "wiki/Aardvark >\t mm.json and 0/ not found, return\n[" + b + " " + a +
          "]\n");
  // Only the second of Apple's two lists is the root's and grows; the line about Link that follows
  // it tells it from the first.
  mixed =
      replacedOnce(mixed, "]\n[" + apple + "]\n" + r + " Link",
                   "]\n[" + b + " " + a + " " + apple + "]\n" + r + " Link");
  const std::string all = b + " " + a + " " + apple + " " + odd;
  // Capitals sort before small letters, so Odd stands between Link and mm.json. Its piece ends
  // with the root's list, by now of all four hyphae.
  mixed = replacedOnce(mixed, r + " mm.json matched",
                       r + " Odd matched h, r: true false\n" + r +
                           "Going deeper to Odd\n" + oddA + "[" + all + "]\n" +
                           r + " mm.json matched");
  // The text replaced stops short of the closing bracket, which stays from the mixed output.
  mixed = replacedOnce(
      mixed, "wiki/mm.json >\t mm.json and 0/ not found, return\n[" + apple,
      "wiki/mm.json >\t mm.json and 0/ not found, return\n[" + all);
  // The final listing has one "flexing hard" for each hypha, in the order of the root's list.
  mixed = replacedOnce(mixed, rootEnd + "flexing hard\n" + apple + "\n",
                       rootEnd + "flexing hard\n" + b + "\nflexing hard\n" + a +
                           "\nflexing hard\n" + apple + "\nflexing hard\n" +
                           odd + "\n");
  return mixed;
}

TEST(MainTest, WithoutIoUringTheOutputIsTheSame) {
  // Where io_uring cannot be had (an old kernel, a sandbox that filters
  // it), documents are read one by one, with the same output.
  TempTree tree;
  // The three share one "wiki" without a clash: their entries directly below it have different
  // names.
  buildNestedTree(tree);
  buildMixedTree(tree);
  buildOddDocumentsTree(tree);
  const ChildRun plain = runTool({"hyphae", "wiki"}, tree.root());
  ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
  EXPECT_EQ(plain.err, "");
  // The plain run is held to a text written out here as well; otherwise two runs that agree on
  // wrong output would pass.
  EXPECT_SAME_OUTPUT(plain.out, nestedMixedOddOutput());
  // No ring at all; and a ring whose every submission is refused, so that
  // the scan gives it up at its first opens, reads or closes.
  for (bool onlyEnter : {false, true}) {
    SCOPED_TRACE(onlyEnter ? "io_uring_enter failing" : "no io_uring");
    ChildOptions options;
    // Exactly one of the two is denied in each round: setting up the ring, or entering it once it
    // is set up.
    options.denyIoUring = !onlyEnter;
    options.denyIoUringEnter = onlyEnter;
    ChildRun run = runTool({"hyphae", "wiki"}, tree.root(), options);
    EXPECT_EQ(run.status, plain.status) << run.describe();
    // Falling back must also be silent: neither a message nor another status may tell the runs
    // apart.
    EXPECT_EQ(run.err, plain.err);
    EXPECT_SAME_OUTPUT(run.out, plain.out);
  }
}

TEST(MainTest, FailedWriteIsReported) {
  TempTree tree;
  buildMixedTree(tree);
  ChildOptions options;
  // Writes to this device fail with ENOSPC, as on a full disk.
  options.outPath = "/dev/full";
  ChildRun run = runTool({"hyphae", "wiki"}, tree.root(), options);
  // The scan itself saw the whole tree; the status is 1 because its output was lost.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "hyphae: write error: No space left on device\n");
}

TEST(MainTest, ExampleTreeMatchesItsCommittedOutput) {
  // Run from the source directory with a relative root, so that the paths in the trace are those
  // of the committed file wherever the sources lie.
  ChildRun run = runTool({"hyphae", "examples/wiki"}, HYPHAE_SOURCE_DIR);
  EXPECT_EQ(run.status, 0);
  EXPECT_SAME_OUTPUT(run.out, readWholeFile(std::string(HYPHAE_SOURCE_DIR) +
                                            "/examples/wiki.out"));
}

// The runner itself: what it promises a child, and the bounds that stop a
// faulty build, shown on the shell.
TEST(RunnerTest, TheChildGetsWhatTheOptionsSay) {
  TempTree tree;
  // The shell's own descriptors among 0 to 6, and its limits.
  const std::vector<std::string> report = {
      "/bin/sh", "-c",
      "for fd in 0 1 2 3 4 5 6; do [ -e /proc/$$/fd/$fd ] && printf '%s ' "
      "$fd; done; printf '| %s %s\\n' \"$(ulimit -n)\" \"$(ulimit -f)\"; "
      "echo to-stderr >&2 || :"};
  ChildOptions options;
  options.cwd = tree.root();
  options.fileBytes = 1 << 20;
  ChildRun plain = runChild(report, options);
  EXPECT_TRUE(plain.exitedWith(0)) << plain.describe();
  EXPECT_EQ(plain.err, "to-stderr\n");
  // The shell's ulimit -f counts blocks of 512 bytes.
  EXPECT_TRUE(plain.out.starts_with("0 1 2 | ")) << plain.out;
  // 1 << 20 bytes are 1048576, and divided by 512 that makes 2048.
  EXPECT_TRUE(plain.out.ends_with(" 2048\n")) << plain.out;

  options.closeStdin = true;
  options.closeStderr = true;
  // With 0 and 2 closed, the three extra ones must still be 3, 4 and 5: the gaps have to stay
  // gaps, or the child would find something else in the place of a standard stream.
  options.extraDescriptors = 3;
  options.openFiles = 40;
  ChildRun closed = runChild(report, options);
  // The shell cannot write to its closed standard error; the "|| :" at the end of the script keeps
  // that from becoming its status.
  EXPECT_TRUE(closed.exitedWith(0)) << closed.describe();
  EXPECT_EQ(closed.out, "1 3 4 5 | 40 2048\n");
  EXPECT_EQ(closed.err, "");

  // Fresh options, so that the closed streams and limits above do not carry over.
  options = ChildOptions();
  options.cwd = tree.root();
  options.outPath = tree.path("out");
  ChildRun toFile = runChild({"/bin/sh", "-c", "echo to-file"}, options);
  EXPECT_TRUE(toFile.exitedWith(0)) << toFile.describe();
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(readWholeFile(tree.path("out")), "to-file\n");

  std::string streamed;
  options = ChildOptions();
  // Pieces may be cut anywhere, so they are joined before being compared.
  options.onOutput = [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  ChildRun stream = runChild({"/bin/sh", "-c", "echo one; echo two"}, options);
  EXPECT_TRUE(stream.exitedWith(0)) << stream.describe();
  EXPECT_EQ(streamed, "one\ntwo\n");
  // Output handed to the callback is not collected a second time.
  EXPECT_EQ(stream.out, "");
}

TEST(RunnerTest, ABoundPassedKillsTheChild) {
  TempTree tree;
  ChildOptions options;
  options.cwd = tree.root();
  options.timeout = std::chrono::milliseconds(300);
  // The sleep is 200 times the time allowed, so it cannot end by itself first.
  ChildRun slow = runChild({"/bin/sh", "-c", "sleep 60"}, options);
  EXPECT_TRUE(slow.timedOut) << slow.describe();
  EXPECT_FALSE(slow.exitedWith(0));

  options = ChildOptions();
  options.outputBytes = 1 << 20;
  // Twice the bound at once, so that passing it takes no time however
  // loaded the machine is; the time allowed is set far above it.
  options.timeout = std::chrono::seconds(120);
  ChildRun talkative =
      runChild({"/bin/sh", "-c", "head -c 2097152 /dev/zero"}, options);
  EXPECT_TRUE(talkative.overOutput) << talkative.describe();
  // What was kept stays within the bound, though the child wrote 2 MiB.
  EXPECT_LE(talkative.out.size(), size_t{1} << 20);

  // A file written past its bound: the write fails, the shell says so.
  options = ChildOptions();
  options.cwd = tree.root();
  options.fileBytes = 4096;
  // The first 4096 bytes fit and the rest is refused. Whether head reports an error or is ended by
  // the signal, its status is not 0 and the shell goes on to the echo.
  ChildRun big = runChild(
      {"/bin/sh", "-c", "head -c 8192 /dev/zero > big || echo refused"},
      options);
  EXPECT_EQ(big.out, "refused\n") << big.describe();
  EXPECT_EQ(std::filesystem::file_size(tree.path("big")), 4096u);

  // A grandchild in the child's process group goes with it.
  options = ChildOptions();
  options.cwd = tree.root();
  options.timeout = std::chrono::seconds(1);
  // The inner shell writes its own process number, and exec lets sleep keep that number. The outer
  // shell waits, so that both are alive when the time runs out.
  ChildRun group =
      runChild({"/bin/sh", "-c", "sh -c 'echo $$ > pid; exec sleep 60' & wait"},
               options);
  EXPECT_TRUE(group.timedOut) << group.describe();
  std::string pid = readWholeFile(tree.path("pid"));
  // The newline is written last, so its presence shows that the number is whole.
  ASSERT_TRUE(pid.ends_with("\n")) << "the grandchild did not start";
  pid.pop_back();
  // The first three fields of stat are the number, the name and the state. A process is gone when
  // the file cannot be read, or when it is a zombie: killed, but not yet collected by whichever
  // process inherited it.
  auto gone = [&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string id, name, state;
    return !(stat >> id >> name >> state) || state == "Z";
  };
  // The kill takes effect a little after the run returns, so up to 500 waits of 10 ms, about 5
  // seconds, are allowed; the sleep of 60 would outlast them.
  for (int i = 0; i < 500 && !gone(); i++) usleep(10000);
  EXPECT_TRUE(gone()) << "the grandchild " << pid << " outlived the run";
}

}  // namespace
