// The promises of fs.h, stated once and checked on every layer: the platform's own, on real
// files, and the fake the phases are tested against, which must keep them as the real ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/format.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "fs/fs.h"
#include "fs/handles.h"
#include "fs_contract.h"
#include "kept_file.h"
#include "test_bytes.h"

namespace ostrabel {

// Test names use '/' on every platform, and here it becomes the platform's separator below the
// root. With the fake's root "scratch", the name "sub/x" becomes scratch, separator, sub,
// separator, x.
PathString ContractTree::Path(const std::string& name) const {
  std::string local = name;
  std::replace(local.begin(), local.end(), '/', static_cast<char>(kPathSeparator));
  return root() + kPathSeparator + Widen(local.c_str());
}

// googletest builds a new fixture for each test, so a test starts on a tree of its own. A fatal
// failure here keeps the test's body from running, so the bodies can use `tree` without a check.
void FsContractTest::SetUp() {
  tree = GetParam().make();
  ASSERT_TRUE(tree->ok()) << "no scratch tree for " << GetParam().name;
}

namespace {

PathString P(const char* text) { return Widen(text); }

// For the messages of failed assertions.
std::string Narrow(const PathString& text) { return std::string(text.begin(), text.end()); }

// A folder of the command line: whatever its path leads to.
FolderPlace Named(const PathString& path) {
  // The whole path counts as root: nothing in it was reached through a listing. The identity is
  // left as FolderPlace makes it, so there is none to hold the folder to.
  FolderPlace place;
  place.path = path;
  place.rootLength = path.size();
  return place;
}

// The folder `name` as the listing of `parent` shows it, with the identity that listing gave, as
// the scan queues it.
FolderPlace Listed(FileSystem& fs, const FolderPlace& parent, const PathString& name) {
  // The child keeps the parent's rootLength while its path grows. Below the fake's root "scratch",
  // the place of "sub" has a path of 11 characters and a rootLength of 7, so the part past the
  // seventh came from a listing.
  FolderPlace place;
  place.path = parent.path + kPathSeparator + name;
  place.rootLength = parent.rootLength;
  place.listed = true;
  DirectoryEntry entry;
  SearchHandle search = fs.FindFirstIn(parent.path + kPathSeparator + P("*"), parent, &entry);
  // After a failed search, or when the listing lacks `name`, the identity stays at its default. A
  // test that depends on the identity has to compare it with FileIdentity{} first.
  if (search == kInvalidSearch) return place;
  // FindFirstIn has already filled `entry`, so the body runs before the first FindNext. The loop
  // goes on past a match to the end of the listing, and the one FindClose below serves both
  // outcomes.
  do {
    if (entry.name == name) place.identity = entry.identity;
  } while (fs.FindNext(search, &entry));
  fs.FindClose(search);
  return place;
}

// A folder open on a layer, closed at the end of the scope.
class Opened {
 public:
  // A failed open is not reported here. The handle stays kInvalidFolder, the destructor then
  // closes nothing, and the test finds out by comparing `*opened` with kInvalidFolder.
  Opened(FileSystem& fs, const FolderPlace& place) : fs_(fs), handle_(fs.OpenFolder(place)) {}
  ~Opened() {
    if (handle_ != kInvalidFolder) fs_.CloseFolder(handle_);
  }
  // A copy would close the same handle a second time.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  FolderHandle operator*() const { return handle_; }

 private:
  // Held by reference, so the layer has to outlive this object. A layer made inside a test must be
  // declared before the folder opened on it.
  FileSystem& fs_;
  FolderHandle handle_;
};

// The bytes of the file `name` in `folder` as the search's reads see them, or "<none>".
std::string ReadIn(FileSystem& fs, const FolderPlace& folder, const PathString& name) {
  KeptFile file(fs, &folder, name, nullptr, nullptr, true);
  if (!file.opened()) return "<none>";
  char buffer[64];
  int64_t got = file.ReadAt(0, buffer, sizeof buffer);
  return got < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(got));
}

// The kind of the layer's last error.
FsError KindOf(FileSystem& fs) { return ErrorKind(fs.LastError()); }

// "b.txt" is written before "a.txt", so a layer that listed names in the order they were made
// would fail. Names are joined with '|' and compared as one string, which checks the order, the
// dots and the absence of extra names together.
TEST_P(FsContractTest, ASearchListsTheDotsAndEveryNameInOrderThenEndsWithNoMoreFiles) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("b.txt", "bb"));
  ASSERT_TRUE(tree->Write("a.txt", "a"));
  ASSERT_TRUE(tree->MakeFolder("sub"));
  FileIdentity sub;
  // Taken by path before the search, so that the identity in the listing has something independent
  // to be compared with.
  ASSERT_TRUE(fs.GetFolderIdentity(tree->Path("sub"), &sub));
  const PathString pattern = tree->root() + kPathSeparator + P("*");
  // Searched again, the folder lists the same: the first search leaves the folder the layer
  // holds as it found it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DirectoryEntry entry;
    SearchHandle search = fs.FindFirstIn(pattern, Named(tree->root()), &entry);
    ASSERT_NE(search, kInvalidSearch) << fs.LastError();
    PathString names = entry.name;
    // -1 tells a "b.txt" that was not listed apart from one listed with size 0.
    int64_t sizeOfB = -1;
    while (fs.FindNext(search, &entry)) {
      names += P("|") + entry.name;
      if (entry.name == P("b.txt")) sizeOfB = entry.size();
      if (entry.name == P("sub")) {
        EXPECT_EQ(entry.attributes & kAttributeDirectory, kAttributeDirectory);
        EXPECT_EQ(entry.identity, sub);
      }
    }
    // FindNext returns false at the end of the listing and on an error alike. Only the last error
    // tells them apart, so a listing cut short would show here.
    EXPECT_EQ(fs.LastError(), kErrorNoMoreFiles);
    fs.FindClose(search);
    // Closing must leave the last error alone, so that a caller can close the search first and ask
    // afterwards why the loop ended.
    EXPECT_EQ(fs.LastError(), kErrorNoMoreFiles);
    EXPECT_EQ(names, P(".|..|a.txt|b.txt|sub"));
    EXPECT_EQ(sizeOfB, 2);
  }
}

TEST_P(FsContractTest, AListingDescribesEachFileAsItsOpenFileDoes) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("keep", "shared"));
  ASSERT_TRUE(tree->Write("other", "shared"));
  ASSERT_TRUE(tree->MakeFolder("sub"));
  {
    // The braces close this folder again before the search begins. The link gives one file two
    // names, so the listing has to show one identity twice.
    Opened here(fs, Named(tree->root()));
    ASSERT_TRUE(fs.LinkIn(*here, P("keep"), *here, P("second"))) << fs.LastError();
  }
  DirectoryEntry entry;
  SearchHandle search =
      fs.FindFirstIn(tree->root() + kPathSeparator + P("*"), Named(tree->root()), &entry);
  ASSERT_NE(search, kInvalidSearch) << fs.LastError();
  std::vector<std::pair<PathString, FileIdentity>> identities;
  do {
    SCOPED_TRACE(Narrow(entry.name));
    // Folders, the two dots among them, come without a description. A caller may take times from
    // an entry only when `described` is set.
    if (entry.attributes & kAttributeDirectory) {
      EXPECT_FALSE(entry.described);
      // In a do-while loop, `continue` goes to the condition, so FindNext still moves on to the
      // next entry.
      continue;
    }
    ASSERT_TRUE(entry.described);
    FileInformation info;
    // The same name is described on its own, and the identity and both times must agree. A caller
    // may then use the listing's values in place of a further call for each file.
    ASSERT_TRUE(fs.DescribePath(tree->root() + kPathSeparator + entry.name, &info));
    EXPECT_EQ(entry.identity, info.identity);
    EXPECT_EQ(entry.lastWriteTime, info.lastWriteTime);
    EXPECT_EQ(entry.changeTime, info.changeTime);
    identities.emplace_back(entry.name, entry.identity);
  } while (fs.FindNext(search, &entry));
  fs.FindClose(search);
  // In name order: keep, other, second.
  ASSERT_EQ(identities.size(), 3u);
  // "keep" and "second" are one file and share an identity. "other" has the same bytes but is a
  // file of its own, so the identity cannot have been drawn from the content.
  EXPECT_EQ(identities[0].second, identities[2].second);
  EXPECT_NE(identities[0].second, identities[1].second);
}

TEST_P(FsContractTest, TwoFilesOfEqualContentAreNotOneFile) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("a", "same"));
  ASSERT_TRUE(tree->Write("b", "same"));
  // Both files are open at once while they are described, so neither identity can be one that was
  // freed and given out again.
  FileHandle a = fs.OpenRead(tree->Path("a"));
  FileHandle b = fs.OpenRead(tree->Path("b"));
  ASSERT_NE(a, kInvalidFile);
  ASSERT_NE(b, kInvalidFile);
  FileInformation infoA;
  FileInformation infoB;
  EXPECT_TRUE(fs.GetInformation(a, &infoA));
  EXPECT_TRUE(fs.GetInformation(b, &infoB));
  fs.Close(a);
  fs.Close(b);
  // The volumes are equal, so the difference asserted next has to lie in the rest of the identity.
  EXPECT_EQ(infoA.identity.volume, infoB.identity.volume);
  EXPECT_NE(infoA.identity, infoB.identity);
}

TEST_P(FsContractTest, AFolderHasOneIdentityUnderEverySpelling) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->MakeFolder("sub"));
  ASSERT_TRUE(tree->MakeFolder("other"));
  FileIdentity plain;
  FileIdentity dotted;
  FileIdentity other;
  ASSERT_TRUE(fs.GetFolderIdentity(tree->Path("sub"), &plain));
  // This spelling goes into "other", back up and down to "sub", and ends in a separator. It must
  // still give the identity of "sub", which is how one folder named in two ways can be recognised.
  ASSERT_TRUE(fs.GetFolderIdentity(tree->Path("other/../sub/"), &dotted)) << fs.LastError();
  ASSERT_TRUE(fs.GetFolderIdentity(tree->Path("other"), &other));
  EXPECT_EQ(plain, dotted);
  EXPECT_NE(plain, other);
  EXPECT_FALSE(fs.GetFolderIdentity(tree->Path("missing"), &other));
  EXPECT_EQ(KindOf(fs), FsError::kNotFound);
}

TEST_P(FsContractTest, ANameIsDescribedAsItsOpenFileShowsIt) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("file", "twelve bytes"));
  FileInformation opened;
  // The open file is the reference here. The description by path and the one by name in a folder
  // are both held against what the handle showed.
  FileHandle file = fs.OpenRead(tree->Path("file"));
  ASSERT_NE(file, kInvalidFile);
  ASSERT_TRUE(fs.GetInformation(file, &opened));
  fs.Close(file);
  FileInformation byPath;
  ASSERT_TRUE(fs.DescribePath(tree->Path("file"), &byPath));
  EXPECT_EQ(StampOf(byPath), StampOf(opened));
  EXPECT_EQ(byPath.size, 12);
  EXPECT_EQ(byPath.attributes, opened.attributes);
  EXPECT_EQ(opened.linkCount, 1u);
  Opened here(fs, Named(tree->root()));
  ASSERT_NE(*here, kInvalidFolder) << fs.LastError();
  FileInformation inFolder;
  ASSERT_TRUE(fs.DescribeIn(*here, P("file"), &inFolder));
  EXPECT_EQ(StampOf(inFolder), StampOf(opened));
  EXPECT_EQ(inFolder.linkCount, 1u);

  // The change time follows every change and no program can set it back, so it stays apart from
  // a last-write time set long ago; and writing changes the stamp even when the size and the
  // last-write time are put back.
  ASSERT_TRUE(tree->SetLastWriteLongAgo("file"));
  // Taken after the last-write time was set back, so `before` already has the old time. The change
  // time must be later than it, since setting a time is itself a change to the file.
  FileInformation before;
  ASSERT_TRUE(fs.DescribeIn(*here, P("file"), &before));
  EXPECT_GT(before.changeTime, before.lastWriteTime);
  // The new text has the same 12 bytes in length and the last-write time is put back next. Size
  // and last-write time then match `before`, so only the change time can make the stamps differ.
  ASSERT_TRUE(tree->Write("file", "TWELVE BYTES"));
  ASSERT_TRUE(tree->SetLastWriteLongAgo("file"));
  FileInformation after;
  ASSERT_TRUE(fs.DescribePath(tree->Path("file"), &after));
  EXPECT_EQ(after.size, 12);
  EXPECT_EQ(after.lastWriteTime, before.lastWriteTime);
  EXPECT_NE(StampOf(after), StampOf(before));
  EXPECT_EQ(after.linkCount, 1u);

  ASSERT_TRUE(fs.LinkIn(*here, P("file"), *here, P("second")));
  FileInformation second;
  ASSERT_TRUE(fs.DescribeIn(*here, P("second"), &second));
  // `inFolder` was taken before the file was written again, so this also shows that writing in
  // place keeps the identity.
  EXPECT_EQ(second.identity, inFolder.identity);
  // The count belongs to the file and not to the name: described through either name, it now reads
  // 2.
  EXPECT_EQ(second.linkCount, 2u);

  EXPECT_FALSE(fs.DescribeIn(*here, P("missing"), &second));
  EXPECT_EQ(KindOf(fs), FsError::kNotFound);
  EXPECT_FALSE(fs.DescribePath(tree->Path("missing"), &second));
  EXPECT_EQ(KindOf(fs), FsError::kNotFound);
}

TEST_P(FsContractTest, ALinkIsASecondNameOfOneFileAndNeverTakesAnExistingName) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("keep", "shared"));
  ASSERT_TRUE(tree->Write("taken", "someone's"));
  Opened here(fs, Named(tree->root()));
  ASSERT_NE(*here, kInvalidFolder) << fs.LastError();
  ASSERT_TRUE(fs.LinkIn(*here, P("keep"), *here, P("second"))) << fs.LastError();
  EXPECT_EQ(tree->Read("second"), "shared");
  FileHandle a = fs.OpenRead(tree->Path("keep"));
  FileHandle b = fs.OpenRead(tree->Path("second"));
  ASSERT_NE(a, kInvalidFile);
  ASSERT_NE(b, kInvalidFile);
  FileInformation infoA;
  FileInformation infoB;
  EXPECT_TRUE(fs.GetInformation(a, &infoA));
  EXPECT_TRUE(fs.GetInformation(b, &infoB));
  fs.Close(a);
  fs.Close(b);
  EXPECT_EQ(infoA.identity, infoB.identity);
  // "shared" is 6 bytes, and the second name shows the same size as the first.
  EXPECT_EQ(infoA.size, 6);

  // "second" already names the very file being linked, while "taken" names another. Both must be
  // refused with kExists, so a caller cannot read success as the sign that the name was already a
  // link.
  for (const char* existing : {"second", "taken"}) {
    SCOPED_TRACE(existing);
    EXPECT_FALSE(fs.LinkIn(*here, P("keep"), *here, P(existing)));
    EXPECT_EQ(KindOf(fs), FsError::kExists);
  }
  EXPECT_EQ(tree->Read("taken"), "someone's");
  FileInformation described;
  ASSERT_TRUE(fs.DescribeIn(*here, P("keep"), &described));
  // The count is still 2, for "keep" and "second": the two refused links added no name.
  EXPECT_EQ(described.linkCount, 2u);
}

TEST_P(FsContractTest, ALinkIsMadeOnlyForTheFileThatShowsTheStampGiven) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("keep", "shared"));
  ASSERT_TRUE(tree->Write("other", "shared"));
  Opened here(fs, Named(tree->root()));
  ASSERT_NE(*here, kInvalidFolder) << fs.LastError();
  FileInformation keep;
  FileInformation other;
  ASSERT_TRUE(fs.DescribeIn(*here, P("keep"), &keep));
  ASSERT_TRUE(fs.DescribeIn(*here, P("other"), &other));
  // Another file of the same bytes under the name: nothing is linked.
  const FileStamp otherStamp = StampOf(other);
  // Both files hold "shared", so neither size nor content could tell them apart. The stamp is that
  // of "other", and the link must fail although "keep" exists and "second" is free.
  EXPECT_FALSE(fs.LinkIn(*here, P("keep"), *here, P("second"), &otherStamp));
  EXPECT_EQ(KindOf(fs), FsError::kNotAsListed);
  FileInformation none;
  // The refusal has to leave no trace: a layer that makes the link first and checks the stamp
  // afterwards must have taken the name away again.
  EXPECT_FALSE(fs.DescribeIn(*here, P("second"), &none));
  // The file checked: the new name is that file's.
  const FileStamp keepStamp = StampOf(keep);
  ASSERT_TRUE(fs.LinkIn(*here, P("keep"), *here, P("second"), &keepStamp)) << fs.LastError();
  FileInformation second;
  ASSERT_TRUE(fs.DescribeIn(*here, P("second"), &second));
  EXPECT_EQ(second.identity, keep.identity);
  // A file held against writers gives back at most its size when its last name goes.
  FileInformation held;
  // A layer may decline to guard the file, and the bounds are then not checked. Where it does give
  // a guard, the guard has to be released within the branch.
  GuardHandle guard = fs.GuardIn(*here, P("other"), &held);
  if (guard != kInvalidGuard) {
    // The answer is bounded and not fixed: 0 is allowed, for a file whose deletion gives nothing
    // back, and so is the full size, but nothing above it.
    const int64_t freeable = fs.GuardFreeable(guard, held.size);
    EXPECT_GE(freeable, 0);
    EXPECT_LE(freeable, held.size);
    fs.ReleaseGuard(guard);
  }
}

TEST_P(FsContractTest, ALinkToAnotherVolumeIsRefused) {
  FileSystem& fs = tree->layer();
  const PathString other = tree->OtherVolume();
  // An empty path means the tree has no second volume. GTEST_SKIP returns from the test, so
  // nothing below runs with an empty folder name.
  if (other.empty()) GTEST_SKIP() << "no second volume for " << GetParam().name;
  ASSERT_TRUE(tree->Write("keep", "data"));
  Opened here(fs, Named(tree->root()));
  Opened there(fs, Named(other));
  ASSERT_NE(*there, kInvalidFolder) << fs.LastError();
  EXPECT_FALSE(fs.LinkIn(*here, P("keep"), *there, P("copy")));
  EXPECT_EQ(KindOf(fs), FsError::kCrossDevice);
  FileInformation info;
  // The failed link must not have fallen back to copying the data: no file may exist under the new
  // name.
  EXPECT_FALSE(fs.DescribePath(other + kPathSeparator + P("copy"), &info));
}

TEST_P(FsContractTest, AnExchangeSwapsTwoNamesOrSaysItCannot) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("a", "content of a"));
  ASSERT_TRUE(tree->Write("b", "content of b"));
  Opened here(fs, Named(tree->root()));
  FileInformation a;
  FileInformation b;
  // Both identities are taken before the exchange. Afterwards each name must show the identity the
  // other one had, which copying the contents across would not give.
  ASSERT_TRUE(fs.DescribeIn(*here, P("a"), &a));
  ASSERT_TRUE(fs.DescribeIn(*here, P("b"), &b));
  // A layer without an exchange has to say so with its own code and leave both names as they were,
  // so that the caller can choose another way to do the replacement.
  if (!tree->canExchange()) {
    EXPECT_FALSE(fs.ExchangeIn(*here, P("a"), P("b")));
    EXPECT_EQ(fs.LastError(), kErrorCannotExchange);
    EXPECT_EQ(KindOf(fs), FsError::kCannotExchange);
    EXPECT_EQ(tree->Read("a"), "content of a");
    EXPECT_EQ(tree->Read("b"), "content of b");
    return;
  }
  EXPECT_TRUE(fs.ExchangeIn(*here, P("a"), P("b"))) << fs.LastError();
  FileInformation now;
  ASSERT_TRUE(fs.DescribeIn(*here, P("a"), &now));
  EXPECT_EQ(now.identity, b.identity);
  ASSERT_TRUE(fs.DescribeIn(*here, P("b"), &now));
  EXPECT_EQ(now.identity, a.identity);
  EXPECT_EQ(tree->Read("a"), "content of b");
  // An exchange needs both names to exist. The failed call must not move "a" either, so it still
  // reads "content of b" from the exchange before.
  EXPECT_FALSE(fs.ExchangeIn(*here, P("a"), P("missing")));
  EXPECT_EQ(KindOf(fs), FsError::kNotFound);
  EXPECT_EQ(tree->Read("a"), "content of b");
}

TEST_P(FsContractTest, ARenameOverReplacesOnlyTheFileItsStampShows) {
  FileSystem& fs = tree->layer();
  struct Case {
    const char* what;
    // Runs between the description of "to" and the rename, in the place of another program that
    // touches the folder in that gap. Returning false means the change itself failed and the case
    // proves nothing.
    std::function<bool(ContractTree&, const std::string& at)> change;
    FsError kind;  // kNone: replaced
  } cases[] = {
      {"unchanged", [](ContractTree&, const std::string&) { return true; }, FsError::kNone},
      {"written to since",
       [](ContractTree& t, const std::string& at) { return t.Write(at + "/to", "replaced!"); },
       FsError::kNotAsListed},
      {"saved anew under its name",
       [](ContractTree& t, const std::string& at) {
         // The new file has the same 8 bytes as the old one but is another file, as when an editor
         // saves by renaming. A check of size and content alone would let the rename through.
         return t.Write(at + "/to.new", "replaced") && t.Rename(at + "/to.new", at + "/to");
       },
       FsError::kNotAsListed},
      {"gone", [](ContractTree& t, const std::string& at) { return t.Remove(at + "/to"); },
       FsError::kNotAsListed},
      {"the name to give is gone",
       [](ContractTree& t, const std::string& at) { return t.Remove(at + "/from"); },
       FsError::kNotFound},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a folder of its own ("case0", "case1" and so on), so that what one case leaves
    // behind cannot alter the next.
    const std::string at = "case" + std::to_string(n++);
    ASSERT_TRUE(tree->MakeFolder(at));
    ASSERT_TRUE(tree->Write(at + "/from", "kept"));
    ASSERT_TRUE(tree->Write(at + "/to", "replaced"));
    Opened open(fs, Named(tree->Path(at)));
    ASSERT_NE(*open, kInvalidFolder) << fs.LastError();
    FileInformation from;
    FileInformation to;
    // Both descriptions must come before the change: the stamp of `to` has to be the outdated one
    // that a caller would still be holding.
    ASSERT_TRUE(fs.DescribeIn(*open, P("from"), &from));
    ASSERT_TRUE(fs.DescribeIn(*open, P("to"), &to));
    ASSERT_TRUE(c.change(*tree, at));
    // Read after the change and before the rename, so it holds whatever the rename must leave
    // alone. In the "gone" case that is "<missing>", and the refused rename must not create the
    // name.
    const std::string before = tree->Read(at + "/to");

    // When "from" is gone, the stamp of "to" still matches. The failure is then kNotFound and not
    // kNotAsListed, which lets the caller tell which of the two files moved on.
    bool renamed = fs.RenameOverIn(*open, P("from"), P("to"), StampOf(to));
    if (c.kind == FsError::kNone) {
      EXPECT_TRUE(renamed) << fs.LastError();
      FileInformation now;
      ASSERT_TRUE(fs.DescribeIn(*open, P("to"), &now));
      // "to" has to be the very file that was "from", moved and not copied.
      EXPECT_EQ(now.identity, from.identity);
      EXPECT_EQ(tree->Read(at + "/to"), "kept");
      EXPECT_FALSE(tree->Exists(at + "/from"));
    } else {
      EXPECT_FALSE(renamed);
      EXPECT_EQ(KindOf(fs), c.kind) << fs.LastError();
      // kNotFound may stand for more than one code of the platform, so it is compared by kind
      // alone. kNotAsListed has a code of its own, which is checked too.
      if (c.kind == FsError::kNotAsListed) {
        EXPECT_EQ(fs.LastError(), kErrorNotAsListed);
      }
      EXPECT_EQ(tree->Read(at + "/to"), before);
    }
  }
}

TEST_P(FsContractTest, DeletingANameLeavesTheFileItsOtherNames) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("a", "content"));
  Opened here(fs, Named(tree->root()));
  ASSERT_TRUE(fs.LinkIn(*here, P("a"), *here, P("b")));
  EXPECT_TRUE(fs.DeleteIn(*here, P("b"))) << fs.LastError();
  EXPECT_FALSE(tree->Exists("b"));
  EXPECT_EQ(tree->Read("a"), "content");
  FileInformation a;
  ASSERT_TRUE(fs.DescribeIn(*here, P("a"), &a));
  // The link raised the count to 2 and the deletion brings it back to 1, so the count can be used
  // to see whether a file has names left.
  EXPECT_EQ(a.linkCount, 1u);
  EXPECT_FALSE(fs.DeleteIn(*here, P("b")));
  EXPECT_EQ(KindOf(fs), FsError::kNotFound);
}

TEST_P(FsContractTest, AProtectedFileIsDeletedOnlyAfterItsAttributesAreCleared) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("backup", "x"));
  // Protecting can fail for want of support or of rights: on Linux, setting the immutable flag
  // takes a privilege. The test is then skipped, since an unprotected file would simply be
  // deleted.
  if (!tree->Protect("backup")) GTEST_SKIP() << GetParam().name << " protects no file";
  Opened here(fs, Named(tree->root()));
  EXPECT_FALSE(fs.DeleteIn(*here, P("backup")));
  // The kind has to be kAccessDenied, as that is what tells a caller that clearing the attributes
  // and trying again may help. The steps below are that second try.
  EXPECT_EQ(KindOf(fs), FsError::kAccessDenied) << fs.LastError();
  EXPECT_TRUE(tree->Exists("backup"));
  EXPECT_TRUE(fs.SetAttributesNormalIn(*here, P("backup"))) << fs.LastError();
  EXPECT_TRUE(fs.DeleteIn(*here, P("backup"))) << fs.LastError();
  EXPECT_FALSE(tree->Exists("backup"));
  EXPECT_FALSE(fs.SetAttributesNormalIn(*here, P("backup")));
  EXPECT_EQ(KindOf(fs), FsError::kNotFound);
}

TEST_P(FsContractTest, AListedFolderIsReachedOnlyWhileItIsTheOneListed) {
  struct Case {
    const char* what;
    std::function<bool(ContractTree&, const std::string& at)> change;
    FsError kind;
  } cases[] = {
      {"renamed, and another folder made in its place",
       [](ContractTree& t, const std::string& at) {
         // The new folder has a file "x" as well, with other content. A layer that went by the
         // path alone would read "impostor", which shows the mix-up where a missing file would
         // hide it.
         return t.Rename(at + "/sub", at + "/sub.old") && t.MakeFolder(at + "/sub") &&
                t.Write(at + "/sub/x", "impostor");
       },
       FsError::kNotAsListed},
      {"renamed, and a file made in its place",
       [](ContractTree& t, const std::string& at) {
         return t.Rename(at + "/sub", at + "/sub.old") && t.Write(at + "/sub", "");
       },
       FsError::kNotAsListed},
      {"renamed, and nothing in its place",
       [](ContractTree& t, const std::string& at) {
         return t.Rename(at + "/sub", at + "/sub.old");
       },
       FsError::kNotFound},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = "case" + std::to_string(n++);
    ASSERT_TRUE(tree->MakeFolder(at));
    ASSERT_TRUE(tree->MakeFolder(at + "/sub"));
    const FolderPlace place = Listed(tree->layer(), Named(tree->Path(at)), P("sub"));
    // Without an identity from the listing there would be nothing to compare the folder with, and
    // the refusals below could come from something else.
    ASSERT_NE(place.identity, FileIdentity{});
    {
      // Before the change the place must open, so the later failures are due to the change. The
      // braces close the folder again before it is renamed.
      Opened open(tree->layer(), place);
      ASSERT_NE(*open, kInvalidFolder) << tree->layer().LastError();
    }
    // Written after the listing on purpose: adding a file to a folder leaves its identity as it
    // was, so the place stays valid.
    ASSERT_TRUE(tree->Write(at + "/sub/x", "listed"));
    // A layer that read there before may hold the folder open, and then reads the folder it
    // listed, wherever it went; never the one that took its place.
    std::unique_ptr<FileSystem> reading = tree->FreshLayer();
    EXPECT_EQ(ReadIn(*reading, place, P("x")), "listed");

    ASSERT_TRUE(c.change(*tree, at));
    // A layer that has not touched this folder yet can only follow the path and compare
    // identities, so it has to refuse with the kind the case names.
    std::unique_ptr<FileSystem> fresh = tree->FreshLayer();
    EXPECT_EQ(fresh->OpenFolder(place), kInvalidFolder);
    EXPECT_EQ(KindOf(*fresh), c.kind) << fresh->LastError();
    if (c.kind == FsError::kNotAsListed) {
      EXPECT_EQ(fresh->LastError(), kErrorNotAsListed);
    }
    EXPECT_EQ(ReadIn(*fresh, place, P("x")), "<none>");
    EXPECT_NE(ReadIn(*reading, place, P("x")), "impostor");
    DirectoryEntry entry;
    // A search is held to the same rule as an open: it must not list the entries of a folder other
    // than the one queued.
    EXPECT_EQ(fresh->FindFirstIn(place.path + kPathSeparator + P("*"), place, &entry),
              kInvalidSearch);
    EXPECT_EQ(KindOf(*fresh), c.kind) << fresh->LastError();
  }
}

TEST_P(FsContractTest, AFileIsReadAtAnyOffsetAndAFolderIsNeverDescribedAsAFileToRead) {
  FileSystem& fs = tree->layer();
  const std::string content = Bytes(10000);
  ASSERT_TRUE(tree->Write("file", content));
  ASSERT_TRUE(tree->MakeFolder("sub"));
  FileInformation described;
  ASSERT_TRUE(fs.DescribePath(tree->Path("file"), &described));
  const FolderPlace root = Named(tree->root());
  // The reads start within the 10000 bytes or just at their end. From 9990 there are 10000 - 9990
  // = 10 bytes left of the 100 asked for, and at 10000 the answer is 0, which marks the end and is
  // not an error.
  struct Read {
    int64_t offset;
    uint32_t count;
    int64_t got;
  } reads[] = {{0, 100, 100}, {4097, 5000, 5000}, {9990, 100, 10}, {10000, 100, 0}};
  // Without a folder the name is a whole path; with one, it is a name inside that folder. Both
  // ways must give the same results.
  for (const FolderPlace* folder : {static_cast<const FolderPlace*>(nullptr), &root}) {
    SCOPED_TRACE(folder == nullptr ? "by path" : "in its folder");
    const PathString name = folder == nullptr ? tree->Path("file") : P("file");
    FileInformation info;
    {
      KeptFile file(fs, folder, name, &info, nullptr, true);
      ASSERT_TRUE(file.opened());
      EXPECT_EQ(info.size, 10000);
      EXPECT_EQ(info.identity, described.identity);
      // 5000 bytes hold the largest read of the table, the one from 4097 to 9097.
      std::vector<char> buffer(5000);
      for (const Read& r : reads) {
        SCOPED_TRACE(r.offset);
        ASSERT_EQ(file.ReadAt(r.offset, buffer.data(), r.count), r.got);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(r.got)),
                  content.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.got)));
      }
    }

    const PathString folderName = folder == nullptr ? tree->Path("sub") : P("sub");
    const PathString missing = folder == nullptr ? tree->Path("missing") : P("missing");
    // A checked open must refuse both, and the reason must be in error(), since 0 there would read
    // as success.
    for (const PathString& refused : {folderName, missing}) {
      KeptFile file(fs, folder, refused, &info, nullptr, true);
      EXPECT_FALSE(file.opened()) << Narrow(refused);
      EXPECT_NE(file.error(), 0u) << Narrow(refused);
      // Opened for what bears the name, a folder gives nothing to read.
      KeptFile unchecked(fs, folder, refused);
      char byte;
      // A layer may refuse the folder at the unchecked open or let it open. If it opens, the read
      // must fail with a negative value: 0 would look like an empty file.
      if (unchecked.opened()) {
        EXPECT_LT(unchecked.ReadAt(0, &byte, 1), 0) << Narrow(refused);
      }
    }
  }
  EXPECT_EQ(fs.OpenRead(tree->Path("sub")), kInvalidFile);
}

TEST_P(FsContractTest, AFileAskedForByIdentityIsOpenedOnlyIfItIsThatFile) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("file", "mine"));
  ASSERT_TRUE(tree->Write("other", "mine"));
  FileInformation file;
  FileInformation other;
  ASSERT_TRUE(fs.DescribePath(tree->Path("file"), &file));
  ASSERT_TRUE(fs.DescribePath(tree->Path("other"), &other));
  const FolderPlace root = Named(tree->root());
  // The same name is opened twice, first with its own identity and then with that of "other". Both
  // files hold "mine", so the identity alone can bring about the refusal.
  for (const FileInformation* expected : {&file, &other}) {
    FileInformation info;
    KeptFile opened(fs, &root, P("file"), &info, &expected->identity);
    EXPECT_EQ(opened.opened(), expected == &file);
    if (!opened.opened()) {
      // The file is there and readable, so this is not kNotFound: the code says that another file
      // was expected under the name.
      EXPECT_EQ(opened.error(), kErrorNotAsListed);
      continue;
    }
    EXPECT_EQ(info.identity, file.identity);
    char buffer[8];
    EXPECT_EQ(opened.ReadAt(0, buffer, sizeof buffer), 4);
  }
}

TEST_P(FsContractTest, AVolumeThatSharesNoBlocksHasFilesGiveBackWhatTheirDescriptionsTell) {
  FileSystem& fs = tree->layer();
  const std::string content = Bytes(10000);
  ASSERT_TRUE(tree->Write("file", content));
  const FolderPlace root = Named(tree->root());
  FileInformation info;
  KeptFile file(fs, &root, P("file"), &info, nullptr, true);
  ASSERT_TRUE(file.opened());
  // A file of 10000 bytes must show some allocated space, or the minimum compared below would be 0
  // and prove little.
  EXPECT_GT(info.allocated, 0);
  // Asked once, the layer may know the volume from then on.
  const int64_t freeable = fs.ReadingFreeable(file.handle(), info.size);
  EXPECT_LE(freeable, info.size);
  if (!fs.VolumeSharesBlocks(info.identity.volume)) {
    // With 12288 bytes allocated, say, the answer is the size of 10000, as the rest of the last
    // block is not counted. Where less is allocated than the size, as in a file with holes, the
    // smaller figure counts.
    EXPECT_EQ(freeable, std::min(info.size, info.allocated));
  }
}

TEST_P(FsContractTest, AFileOpenedUncheckedIsWhateverBearsTheNameAndIsDescribedAsAnOpenWould) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("file", "mine"));
  ASSERT_TRUE(tree->Write(".hidden", "mine too"));
  ASSERT_TRUE(tree->Write("other", "other"));
  const FolderPlace root = Named(tree->root());
  for (const char* name : {"file", ".hidden"}) {
    SCOPED_TRACE(name);
    FileInformation described;
    // The checked open fills `described` and its file is closed at the end of the statement. It
    // gives the values that the unchecked open below has to match.
    ASSERT_TRUE(KeptFile(fs, &root, P(name), &described, nullptr, true).opened());
    KeptFile file(fs, &root, P(name));
    ASSERT_TRUE(file.opened());
    FileInformation info;
    // Describe is given the name beside the open file, so an attribute that follows from a leading
    // dot has to come out as it did for the checked open.
    ASSERT_TRUE(file.Describe(P(name), &info));
    EXPECT_EQ(info.identity, described.identity);
    EXPECT_EQ(info.size, described.size);
    EXPECT_EQ(info.attributes, described.attributes);
    EXPECT_EQ(info.lastWriteTime, described.lastWriteTime);
    EXPECT_EQ(info.allocated, described.allocated);
  }
  // Another file put in its place since it was listed: only its description tells.
  FileInformation listed;
  ASSERT_TRUE(fs.DescribePath(tree->Path("file"), &listed));
  // The rename replaces "file", so the name now leads to what was "other". `listed` still
  // describes the file that was there before.
  ASSERT_TRUE(tree->Rename("other", "file"));
  KeptFile file(fs, &root, P("file"));
  ASSERT_TRUE(file.opened());
  char buffer[8];
  // 5 bytes are "other" where "mine" would give 4: the unchecked open took the new file without
  // complaint. A caller that opens this way has to compare the identity from Describe before it
  // trusts what it read.
  EXPECT_EQ(file.ReadAt(0, buffer, sizeof buffer), 5);
  FileInformation info;
  ASSERT_TRUE(file.Describe(P("file"), &info));
  EXPECT_NE(info.identity, listed.identity);
  EXPECT_FALSE(KeptFile(fs, &root, P("missing")).opened());
}

// A batch of reads under construction, which keeps the names it is given.
class Batch {
 public:
  size_t Open(const FolderPlace* folder, const PathString& name,
              const FileIdentity* expected = nullptr) {
    // Each string is allocated by itself, so a reference already given to batch_ stays valid when
    // names_ grows. It also lets callers pass a temporary as the name.
    names_.push_back(std::make_unique<PathString>(name));
    return batch_.Open(folder, *names_.back(), expected);
  }
  // Left at kInvalidReading, `file` means the file of the chain being built, that is, the one
  // opened or named last. A handle kept from an earlier batch begins a chain on that file.
  size_t Read(int64_t offset, void* buffer, uint32_t count, ReadingHandle file = kInvalidReading) {
    return batch_.Read(offset, buffer, count, file);
  }
  size_t Step(ReadStep step, ReadingHandle file = kInvalidReading) {
    // Takes only kClose and kDescribe: any step other than kClose is queued as a description.
    return step == ReadStep::kClose ? batch_.Close(file) : batch_.Describe(file);
  }
  void Make(FileSystem& fs) { batch_.Make(fs); }
  const ReadAnswer& operator[](size_t i) const { return batch_[i]; }

 private:
  // Declared before batch_, so the names are destroyed after the batch that was given references
  // to them.
  std::vector<std::unique_ptr<PathString>> names_;
  ReadingBatch batch_;
};

TEST_P(FsContractTest, ABatchAnswersEachRequestOfFilesThatReadFailAndAreReplaced) {
  FileSystem& fs = tree->layer();
  const std::string content = Bytes(10000);
  ASSERT_TRUE(tree->Write("file", content));
  ASSERT_TRUE(tree->Write("empty", ""));
  ASSERT_TRUE(tree->Write("listed", "as listed"));
  ASSERT_TRUE(tree->Write("other", "put in its place"));
  ASSERT_TRUE(tree->MakeFolder("sub"));
  FileInformation described;
  FileInformation listed;
  ASSERT_TRUE(fs.DescribePath(tree->Path("file"), &described));
  // The identity is that of the first file called "listed". The rename below puts another file
  // under the name, so an open that expects this identity must be refused.
  ASSERT_TRUE(fs.DescribePath(tree->Path("listed"), &listed));
  // The name given to another file between the listing and the open.
  ASSERT_TRUE(tree->Rename("other", "listed"));
  const FolderPlace root = Named(tree->root());
  // The buffers have to stay where they are until Make returns. Each chain has buffers of its own
  // for the data it is expected to read, so a mix-up would show in the content.
  std::vector<char> head(100), tail(100), past(8), nothing(8), replaced(32), missing(8);
  Batch batch;
  // Begins the first chain: one open, three reads and a close, made in that order on one file. The
  // requests after an open need no handle, as none exists before the batch is made.
  const size_t open = batch.Open(&root, P("file"), &described.identity);
  const size_t headRead = batch.Read(0, head.data(), 100);
  // 9950 + 100 goes past the end at 10000, so 50 bytes are expected, and no error.
  const size_t tailRead = batch.Read(9950, tail.data(), 100);
  const size_t pastRead = batch.Read(10000, past.data(), 8);
  const size_t close = batch.Step(ReadStep::kClose);
  const size_t emptyOpen = batch.Open(&root, P("empty"));
  const size_t emptyDescribe = batch.Step(ReadStep::kDescribe);
  const size_t emptyRead = batch.Read(0, nothing.data(), 8);
  batch.Step(ReadStep::kClose);
  const size_t replacedOpen = batch.Open(&root, P("listed"), &listed.identity);
  const size_t replacedRead = batch.Read(0, replaced.data(), 32);
  const size_t replacedClose = batch.Step(ReadStep::kClose);
  // This chain has no close: a file that could not be opened leaves nothing to let go.
  const size_t missingOpen = batch.Open(&root, P("missing"));
  const size_t missingRead = batch.Read(0, missing.data(), 8);
  const size_t folderOpen = batch.Open(&root, P("sub"));
  const size_t folderDescribe = batch.Step(ReadStep::kDescribe);
  const size_t folderRead = batch.Read(0, missing.data(), 8);
  const size_t folderClose = batch.Step(ReadStep::kClose);
  const size_t byPath = batch.Open(nullptr, tree->Path("file"));
  const size_t byPathRead = batch.Read(100, head.data() + 0, 0);
  batch.Step(ReadStep::kClose);
  // The requests so far have only been queued. Their answers and the contents of the buffers may
  // be looked at from here on, by the indices kept above.
  batch.Make(fs);

  EXPECT_EQ(batch[open].error, 0u);
  EXPECT_EQ(batch[open].file, kInvalidReading) << "closed in the batch";
  // The open was given an expected identity, and its answer comes with the file's description,
  // with no describe step in the chain.
  EXPECT_EQ(batch[open].info.identity, described.identity);
  EXPECT_EQ(batch[open].info.size, 10000);
  EXPECT_EQ(batch[headRead].count, 100);
  EXPECT_EQ(std::string(head.data(), 100), content.substr(0, 100));
  EXPECT_EQ(batch[tailRead].error, 0u);
  EXPECT_EQ(batch[tailRead].count, 50) << "short at the end";
  EXPECT_EQ(std::string(tail.data(), 50), content.substr(9950));
  EXPECT_EQ(batch[pastRead].error, 0u);
  EXPECT_EQ(batch[pastRead].count, 0);
  EXPECT_EQ(batch[close].error, 0u);

  EXPECT_EQ(batch[emptyOpen].error, 0u);
  EXPECT_EQ(batch[emptyDescribe].error, 0u);
  EXPECT_EQ(batch[emptyDescribe].info.size, 0);
  EXPECT_EQ(batch[emptyRead].count, 0);

  EXPECT_EQ(batch[replacedOpen].error, kErrorNotAsListed);
  // Only the request that failed carries the cause. The requests after it read kErrorNotMade, so a
  // caller can find the first failure of a chain without mistaking the rest for failures of their
  // own.
  EXPECT_EQ(batch[replacedRead].error, kErrorNotMade);
  EXPECT_EQ(batch[replacedRead].count, 0);
  EXPECT_EQ(batch[replacedClose].error, kErrorNotMade);
  EXPECT_EQ(batch[missingOpen].error == 0, false);
  EXPECT_EQ(batch[missingRead].error, kErrorNotMade);
  // A folder opened unchecked, where a layer opens it, is refused by its description, and the
  // chain reads nothing more but still lets it go.
  EXPECT_NE(batch[folderOpen].error == 0 ? batch[folderDescribe].error : batch[folderOpen].error,
            0u);
  EXPECT_EQ(batch[folderRead].error, kErrorNotMade);
  // If the folder did open, the close is still made and succeeds, or the handle would leak. If the
  // open was refused, there is nothing to close and the request is not made.
  EXPECT_EQ(batch[folderClose].error, batch[folderOpen].error == 0 ? 0u : kErrorNotMade);
  EXPECT_EQ(batch[byPath].error, 0u);
  EXPECT_EQ(batch[byPathRead].count, 0);
}

TEST_P(FsContractTest, ABatchKeepsAFileOpenForTheNextAndReadsWholeFilesInLargeRuns) {
  FileSystem& fs = tree->layer();
  // Two runs of the largest read and a part of one.
  const std::string content = Bytes(2 * kLargestBatchRead + 12345);
  ASSERT_TRUE(tree->Write("large", content));
  ASSERT_TRUE(tree->Write("small", "small"));
  const FolderPlace root = Named(tree->root());
  std::vector<char> sample(16);
  std::vector<char> small(16);
  Batch first;
  // No close follows in this chain, so the answer to the open carries a handle that outlives the
  // batch, and the caller has to close it.
  const size_t open = first.Open(&root, P("large"));
  const size_t sampled = first.Read(0, sample.data(), 16);
  // A second open begins a new chain and leaves "large" open. Both files are held at once.
  const size_t smallOpen = first.Open(&root, P("small"));
  first.Read(0, small.data(), 16);
  first.Make(fs);
  ASSERT_EQ(first[open].error, 0u);
  ASSERT_NE(first[open].file, kInvalidReading);
  ASSERT_NE(first[smallOpen].file, kInvalidReading);
  EXPECT_EQ(first[sampled].count, 16);
  const ReadingHandle large = first[open].file;
  EXPECT_EQ(std::string(sample.data(), 16), content.substr(0, 16));
  // The handle kept serves the single calls on reading handles too.
  EXPECT_EQ(fs.ReadingFreeable(large, 16), 16);
  // "small" is closed by a single call, while "large" is closed by the last step of the second
  // batch.
  CloseKept(fs, first[smallOpen].file);

  // One byte longer than the file, so that the last read asks for more than is left and has to
  // come back short.
  std::vector<char> whole(content.size() + 1);
  Batch second;
  // Passing the handle begins the chain on a file that is already open. The reads and the close
  // that follow belong to it without naming it again.
  const size_t described = second.Step(ReadStep::kDescribe, large);
  std::vector<size_t> runs;
  // With R for the largest read, the runs start at 0, R and 2R. The last one asks for the 12346
  // bytes left in `whole` and gets 12345, which shows that the file ended there.
  for (size_t at = 0; at <= content.size(); at += kLargestBatchRead) {
    runs.push_back(
        second.Read(static_cast<int64_t>(at), whole.data() + at,
                    static_cast<uint32_t>(std::min<size_t>(kLargestBatchRead, whole.size() - at))));
  }
  const size_t close = second.Step(ReadStep::kClose);
  second.Make(fs);
  EXPECT_EQ(second[described].error, 0u);
  EXPECT_EQ(second[described].info.size, static_cast<int64_t>(content.size()));
  int64_t total = 0;
  for (size_t run : runs) {
    EXPECT_EQ(second[run].error, 0u);
    total += second[run].count;
  }
  EXPECT_EQ(total, static_cast<int64_t>(content.size())) << "the byte past the end is not read";
  EXPECT_EQ(second[runs.back()].count, 12345);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both contents in full on a mismatch.
  EXPECT_TRUE(std::string(whole.data(), content.size()) == content);
  EXPECT_EQ(second[close].error, 0u);
}

TEST_P(FsContractTest, ABatchOfManyFilesAnswersEachInItsPlace) {
  FileSystem& fs = tree->layer();
  // More files than one batch of the kernel's holds.
  constexpr int kFiles = 300;
  ASSERT_TRUE(tree->MakeFolder("many"));
  // File i holds i times one letter, so the length of an answer shows which file it came from.
  // File 0 is empty, and the largest has 299 bytes.
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(tree->Write("many/" + std::to_string(i),
                            std::string(static_cast<size_t>(i), 'a' + i % 26)));
  }
  const FolderPlace root = Named(tree->root());
  const FolderPlace many = Listed(fs, root, P("many"));
  // 301 bytes is more than the largest file holds, so a single read reaches the end of each file
  // and its count is the file's size.
  std::vector<std::vector<char>> buffers(kFiles, std::vector<char>(kFiles + 1));
  Batch batch;
  std::vector<size_t> reads;
  for (int i = 0; i < kFiles; ++i) {
    // The converted name is a temporary that is gone after this statement. Batch keeps a copy
    // until the batch is made.
    batch.Open(&many, Widen(std::to_string(i).c_str()));
    reads.push_back(batch.Read(0, buffers[i].data(), kFiles + 1));
    // Every third file is missing its close: kept open for the caller.
    if (i % 3 != 0) batch.Step(ReadStep::kClose);
  }
  batch.Open(&many, P("missing"));
  // The open before it fails, so this read is not made and does not touch the buffer it shares
  // with file 0.
  const size_t missingRead = batch.Read(0, buffers[0].data(), 1);
  batch.Step(ReadStep::kClose);
  batch.Make(fs);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const ReadAnswer& read = batch[reads[i]];
    ASSERT_EQ(read.error, 0u);
    ASSERT_EQ(read.count, i);
    EXPECT_EQ(std::string(buffers[i].data(), static_cast<size_t>(i)),
              std::string(static_cast<size_t>(i), 'a' + i % 26));
    // Indices run on over all requests of the batch and a read comes right after its open, so one
    // less is the open. File 0 has requests 0 and 1, and file 1 has 2, 3 and 4, the last being its
    // close.
    const ReadAnswer& open = batch[reads[i] - 1];
    // Holds for the 100 files 0, 3 and so on up to 297. The test closes them itself, as the batch
    // has given them over.
    EXPECT_EQ(open.file != kInvalidReading, i % 3 == 0);
    if (open.file != kInvalidReading) CloseKept(fs, open.file);
  }
  EXPECT_EQ(batch[missingRead].error, kErrorNotMade);
}

TEST_P(FsContractTest, ThreadsMakeBatchesAtOnceAndEachKeepsItsOwnFilesOpen) {
  FileSystem& fs = tree->layer();
  constexpr int kThreads = 4;
  constexpr int kFiles = 80;
  ASSERT_TRUE(tree->MakeFolder("shared"));
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(tree->Write("shared/" + std::to_string(i), Bytes(static_cast<size_t>(100 + i))));
  }
  const FolderPlace root = Named(tree->root());
  const FolderPlace shared = Listed(fs, root, P("shared"));
  // The threads count what went wrong and the test's own thread checks the count after the joins.
  // A fatal assertion on a thread would only return from that thread's function.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::vector<char>> buffers(kFiles, std::vector<char>(512));
      Batch first;
      std::vector<size_t> opens;
      for (int i = 0; i < kFiles; ++i) {
        opens.push_back(first.Open(&shared, Widen(std::to_string(i).c_str())));
        first.Read(0, buffers[i].data(), 50);
      }
      first.Make(fs);
      Batch second;
      std::vector<size_t> rests;
      for (int i = 0; i < kFiles; ++i) {
        const ReadingHandle file = first[opens[i]].file;
        // The answer to a failed open has no handle to go on with. It is counted once and the file
        // is left out of the second batch.
        if (file == kInvalidReading) {
          ++wrong;
          continue;
        }
        // Goes on where the first batch stopped. 50 + 462 is the buffer's 512 bytes, and as file i
        // has 100 + i bytes, 50 + i are left to read. The handle must come from this thread's own
        // first batch.
        rests.push_back(second.Read(50, buffers[i].data() + 50, 462, file));
        second.Step(ReadStep::kClose);
      }
      second.Make(fs);
      // `rests` matches the file numbers only if no file was left out. Otherwise the comparison is
      // skipped, as the failure has been counted already.
      for (int i = 0; i < kFiles && rests.size() == kFiles; ++i) {
        const std::string expected = Bytes(static_cast<size_t>(100 + i));
        if (second[rests[i]].count != 50 + i ||
            std::string(buffers[i].data(), expected.size()) != expected) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(FsContractTest, EachFailureGivesTheKindOfItsCause) {
  FileSystem& fs = tree->layer();
  ASSERT_TRUE(tree->Write("file", "x"));
  ASSERT_TRUE(tree->Write("other", "y"));
  const PathString missing = tree->Path("missing");
  // Valid for the whole table: the cases capture it by reference and call the layer only in the
  // loop below.
  Opened here(fs, Named(tree->root()));
  ASSERT_NE(*here, kInvalidFolder);
  DirectoryEntry entry;
  FileInformation info;
  FileIdentity identity;
  struct Case {
    const char* what;
    std::function<bool()> fails;
    FsError kind;
  } cases[] = {
      {"search of a missing folder",
       [&] {
         return fs.FindFirstIn(missing + kPathSeparator + P("*"), Named(missing), &entry) ==
                kInvalidSearch;
       },
       FsError::kNotFound},
      {"search of a missing folder named on the command line",
       [&] {
         return fs.FindFirstIn(missing + kPathSeparator + P("*"), Named(missing), &entry) ==
                kInvalidSearch;
       },
       FsError::kNotFound},
      {"a missing folder", [&] { return fs.OpenFolder(Named(missing)) == kInvalidFolder; },
       FsError::kNotFound},
      {"identity of a missing folder", [&] { return !fs.GetFolderIdentity(missing, &identity); },
       FsError::kNotFound},
      {"open of a missing file", [&] { return fs.OpenRead(missing) == kInvalidFile; },
       FsError::kNotFound},
      {"a name below a missing folder",
       [&] { return !fs.DescribePath(missing + kPathSeparator + P("x"), &info); },
       FsError::kNotFound},
      {"a missing name in a folder", [&] { return !fs.DescribeIn(*here, P("missing"), &info); },
       FsError::kNotFound},
      {"link of a missing file", [&] { return !fs.LinkIn(*here, P("missing"), *here, P("new")); },
       FsError::kNotFound},
      {"link onto an existing name",
       [&] { return !fs.LinkIn(*here, P("file"), *here, P("other")); }, FsError::kExists},
      {"delete of a missing file", [&] { return !fs.DeleteIn(*here, P("missing")); },
       FsError::kNotFound},
      {"attributes of a missing file",
       [&] { return !fs.SetAttributesNormalIn(*here, P("missing")); }, FsError::kNotFound},
  };
  for (const Case& c : cases) {
    // The last error belongs to the latest failed call, so it is read right after `fails`, before
    // another call can replace it.
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(KindOf(fs), c.kind) << c.what << ": " << fs.LastError();
  }
  // The refused link onto "other" must not have replaced its content.
  EXPECT_EQ(tree->Read("other"), "y");
}

// Calls `work(thread)` on `threads` threads, which begin together, and returns once all have.
void AtOnce(int threads, const std::function<void(int)>& work) {
  // Each thread takes one off as it starts and then waits for zero, so none begins the work while
  // another is still being created. This makes it likelier that the calls really overlap.
  std::atomic<int> waiting{threads};
  std::vector<std::thread> started;
  for (int thread = 0; thread < threads; ++thread) {
    // `thread` is captured by value, because the loop changes it while the new thread may still be
    // starting. The rest is captured by reference, which holds because the joins below come before
    // the return.
    started.emplace_back([&, thread] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      work(thread);
    });
  }
  for (std::thread& thread : started) thread.join();
}

TEST_P(FsContractTest, ThreadsThatOpenFoldersAndFailCallsAtOnceEachReadTheirOwnLastError) {
  // Each thread has a folder of its own, "t" and its number, with a file "f" of as many bytes
  // as its number and one more, and a file "g"; all of them open the root besides.
  constexpr int kThreads = 8;
  constexpr int kTurns = 60;
  std::vector<FileIdentity> identities(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    const std::string folder = "t" + std::to_string(thread);
    ASSERT_TRUE(tree->MakeFolder(folder));
    // Thread 3 has an "f" of 4 bytes, so its size alone shows whether a call was answered from
    // another thread's folder.
    ASSERT_TRUE(tree->Write(folder + "/f", std::string(static_cast<size_t>(thread) + 1, 'f')));
    ASSERT_TRUE(tree->Write(folder + "/g", "g"));
    ASSERT_TRUE(tree->layer().GetFolderIdentity(tree->Path(folder), &identities[thread]));
  }
  // The failing calls, each thread making another one than the others at each turn; each names
  // the kind it fails with, and its code where the kind has one code.
  struct Failing {
    const char* what;
    std::function<bool(FileSystem&, FolderHandle, const PathString& folder)> fails;
    FsError kind;
    // 0 means that only the kind is compared.
    uint32_t code;
  };
  // Decides what the swap with a missing name has to report: a missing name where the layer
  // exchanges, and that it cannot exchange where it does not.
  const bool exchanges = tree->canExchange();
  const Failing failing[] = {
      {"describe a missing name",
       [](FileSystem& fs, FolderHandle own, const PathString&) {
         FileInformation info;
         return !fs.DescribeIn(own, P("missing"), &info);
       },
       FsError::kNotFound, 0},
      {"link onto a name taken",
       [](FileSystem& fs, FolderHandle own, const PathString&) {
         return !fs.LinkIn(own, P("f"), own, P("g"));
       },
       FsError::kExists, 0},
      {"open a missing folder",
       [](FileSystem& fs, FolderHandle, const PathString& folder) {
         return fs.OpenFolder(Named(folder + P("-missing"))) == kInvalidFolder;
       },
       FsError::kNotFound, 0},
      {"rename over a name that shows another file",
       [](FileSystem& fs, FolderHandle own, const PathString&) {
         FileInformation info;
         // The stamp is that of "f" while the target is "g", so the target cannot match and the
         // rename must be refused. Both files stay as they were, and the call can be made again on
         // later turns.
         return fs.DescribeIn(own, P("f"), &info) &&
                !fs.RenameOverIn(own, P("f"), P("g"), StampOf(info));
       },
       FsError::kNotAsListed, kErrorNotAsListed},
      {"swap with a missing name",
       [](FileSystem& fs, FolderHandle own, const PathString&) {
         return !fs.ExchangeIn(own, P("f"), P("missing"));
       },
       exchanges ? FsError::kNotFound : FsError::kCannotExchange,
       exchanges ? 0 : kErrorCannotExchange},
  };
  constexpr int kFailing = sizeof failing / sizeof failing[0];
  std::unique_ptr<FileSystem> fresh = tree->FreshLayer();
  // Run once on the layer used for the set-up and once on one that has not opened these folders,
  // so that the threads also meet at its first opens.
  for (FileSystem* fs : {&tree->layer(), fresh.get()}) {
    SCOPED_TRACE(fs == fresh.get() ? "a fresh layer" : "the layer");
    // What went otherwise than promised, on each thread.
    std::vector<std::vector<std::string>> wrong(kThreads);
    AtOnce(kThreads, [&](int thread) {
      const PathString name = P(("t" + std::to_string(thread)).c_str());
      const PathString folder = tree->root() + kPathSeparator + name;
      // Each thread writes only to its own list, and the outer vector does not change size while
      // they run, so no lock is needed.
      std::vector<std::string>& mine = wrong[static_cast<size_t>(thread)];
      for (int turn = 0; turn < kTurns; ++turn) {
        const FolderHandle root = fs->OpenFolder(Named(tree->root()));
        const FolderHandle own = fs->OpenFolder(Named(folder));
        if (root == kInvalidFolder || own == kInvalidFolder) {
          mine.push_back("a folder not opened: " + std::to_string(fs->LastError()));
        } else {
          // Thread 3 on turn 4 makes call (3 + 4) % 5 = 2, the open of a missing folder. In 60
          // turns a thread goes through the five calls 12 times.
          const Failing& call = failing[(thread + turn) % kFailing];
          FileInformation info;
          if (!fs->DescribeIn(own, P("f"), &info) || info.size != thread + 1) {
            mine.push_back("not its own file described");
          }
          if (!call.fails(*fs, own, folder)) mine.push_back(std::string(call.what) + " succeeded");
          // Kept in a local at once. It is compared with the expected kind first, and again after
          // a call that succeeds.
          const uint32_t code = fs->LastError();
          if (ErrorKind(code) != call.kind || (call.code != 0 && code != call.code)) {
            mine.push_back(std::string(call.what) + " read " + std::to_string(code));
          }
          // A call that succeeds leaves the thread's last error as it was.
          if (!fs->DescribeIn(root, name, &info) ||
              info.identity != identities[static_cast<size_t>(thread)]) {
            mine.push_back("not its own folder described");
          }
          // The call just before was a success. If it cleared or replaced the error, a caller that
          // does something else before asking would lose the cause.
          if (fs->LastError() != code) {
            mine.push_back(std::string(call.what) + " then " + std::to_string(fs->LastError()));
          }
        }
        // Each handle is checked by itself, since one of the two opens may have failed while the
        // other has to be closed.
        if (own != kInvalidFolder) fs->CloseFolder(own);
        if (root != kInvalidFolder) fs->CloseFolder(root);
      }
    });
    for (int thread = 0; thread < kThreads; ++thread) {
      // The whole list is compared with an empty one, so a failure prints the messages the thread
      // gathered.
      EXPECT_EQ(wrong[static_cast<size_t>(thread)], std::vector<std::string>()) << thread;
    }
  }
  for (int thread = 0; thread < kThreads; ++thread) {
    const std::string folder = "t" + std::to_string(thread);
    // All the calls in the table were meant to fail, so after every turn the files must have their
    // first content, and no "missing" may have come into being.
    EXPECT_EQ(tree->Read(folder + "/f"), std::string(static_cast<size_t>(thread) + 1, 'f'));
    EXPECT_EQ(tree->Read(folder + "/g"), "g");
    EXPECT_FALSE(tree->Exists(folder + "/missing"));
  }
}

TEST(FsErrorTest, EveryKindHasACodeOfThePlatformThatReadsAsIt) {
  const FsError kinds[] = {FsError::kNone,        FsError::kNotFound,       FsError::kExists,
                           FsError::kCrossDevice, FsError::kAccessDenied,   FsError::kNoSpace,
                           FsError::kNotAsListed, FsError::kCannotExchange, FsError::kOther};
  for (FsError kind : kinds) {
    // Goes from kind to code and back. If two kinds shared a code, one of them would come back as
    // the other and fail here.
    EXPECT_EQ(ErrorKind(ErrorCodeOf(kind)), kind) << static_cast<int>(kind);
  }
  EXPECT_EQ(ErrorCodeOf(FsError::kNone), 0u);
  EXPECT_EQ(ErrorCodeOf(FsError::kNotAsListed), kErrorNotAsListed);
  EXPECT_EQ(ErrorCodeOf(FsError::kCannotExchange), kErrorCannotExchange);
  // A code that belongs to none of the kinds must read as kOther, and not as success.
  EXPECT_EQ(ErrorKind(0x2000FFFF), FsError::kOther);
}

TEST(FaultInjectionTest, AFaultIsTheLastErrorOfTheThreadWhoseCallItStruckAlone) {
  constexpr int kThreads = 8;
  constexpr int kTurns = 100;
  FakeFileSystem fake;
  // Calls go through this wrapper to the fake, except where an armed fault answers in its place.
  // The fake is declared first, so it outlives the wrapper.
  FaultInjectingFileSystem faults(fake);
  for (int thread = 0; thread < kThreads; ++thread) {
    const PathString file = P(("t" + std::to_string(thread)).c_str()) + kPathSeparator + P("f");
    fake.AddFile(file, "f");
    // A code of no kind, one a thread.
    faults.ArmPath(FsCall::kDescribeIn, file, 0x2000F000u + static_cast<uint32_t>(thread));
  }
  std::vector<std::vector<std::string>> wrong(kThreads);
  AtOnce(kThreads, [&](int thread) {
    std::vector<std::string>& mine = wrong[static_cast<size_t>(thread)];
    const FolderHandle own = faults.OpenFolder(Named(P(("t" + std::to_string(thread)).c_str())));
    FileInformation info;
    for (int turn = 0; turn < kTurns; ++turn) {
      // The fault stays armed and strikes on every turn. As each thread has a code of its own,
      // reading another thread's error would show at once.
      if (faults.DescribeIn(own, P("f"), &info) ||
          faults.LastError() != 0x2000F000u + static_cast<uint32_t>(thread)) {
        mine.push_back("the fault read " + std::to_string(faults.LastError()));
      }
      // A call that reaches the fake fails with the fake's code.
      if (faults.DescribeIn(own, P("missing"), &info) ||
          ErrorKind(faults.LastError()) != FsError::kNotFound) {
        mine.push_back("the fake's failure read " + std::to_string(faults.LastError()));
      }
    }
    faults.CloseFolder(own);
  });
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(wrong[static_cast<size_t>(thread)], std::vector<std::string>()) << thread;
  }
  // Two calls a turn make 2 * 8 * 100 = 1600, counted whether they were struck or passed on. Half
  // of them, 800, met the fault.
  EXPECT_EQ(faults.calls(FsCall::kDescribeIn), 2 * kThreads * kTurns);
  EXPECT_EQ(faults.faultsFired(), kThreads * kTurns);
  // The folders were opened and closed through the wrapper, so 0 here shows that the closes
  // reached the fake.
  EXPECT_EQ(fake.openFolders(), 0);
}

// The fake, as the phases' tests use it, over names kept in memory.
class FakeTree : public ContractTree {
 public:
  explicit FakeTree(bool canExchange) {
    fake_.canExchange = canExchange;
    // The tests read errors through ErrorKind, which works on the platform's codes, so the fake
    // has to give those here.
    fake_.platformCodes = true;
    // The root has to exist before a test adds or opens anything below it. The call to root() in
    // the constructor reaches this class's own version.
    fake_.AddFolder(root());
  }

  bool ok() const override { return true; }
  FileSystem& layer() override { return fake_; }
  // The fake holds no folders open: a wrapper that passes every call on stands for another layer.
  std::unique_ptr<FileSystem> FreshLayer() override {
    // Wraps the same fake, so it sees the same names and changes. It must not be used after the
    // tree is gone.
    return std::make_unique<FaultInjectingFileSystem>(fake_);
  }
  PathString root() const override { return P("scratch"); }
  bool canExchange() const override { return fake_.canExchange; }

  bool Write(const std::string& name, const std::string& content) override {
    const PathString path = Path(name);
    if (fake_.Exists(path)) {
      // An existing file is written in place and stays the same file. The tests rely on this:
      // after a second write the identity and the link count must be what they were, and only the
      // stamp changes.
      fake_.Write(path, content);
    } else {
      fake_.AddFile(path, content);
    }
    return true;
  }
  bool MakeFolder(const std::string& name) override {
    // Refuses a name that is taken, as mkdir does for the tree on real files.
    if (fake_.Exists(Path(name))) return false;
    fake_.AddFolder(Path(name));
    return true;
  }
  // The fake keeps names by path: a folder's names below it move with it.
  bool Rename(const std::string& from, const std::string& to) override {
    const PathString source = Path(from);
    const PathString target = Path(to);
    // Frees the target first, so that a rename replaces an existing file as it does on POSIX. If
    // the target cannot be deleted, nothing has been moved yet.
    if (fake_.Exists(target) && !fake_.Delete(target)) return false;
    const PathString below = source + kPathSeparator;
    for (const PathString& name : fake_.Names()) {
      // The prefix ends in a separator, so a rename of "sub" takes "sub/x" along but leaves
      // "sub.old/x" alone.
      if (name.compare(0, below.size(), below) == 0) {
        // Swaps the front of the path and keeps the rest: with "sub" renamed to "sub.old", the
        // name "sub/x" gives the remainder "/x" and becomes "sub.old/x".
        fake_.Move(name, target + name.substr(source.size()));
      }
    }
    return fake_.Move(source, target);
  }
  bool Remove(const std::string& name) override { return fake_.Delete(Path(name)); }
  std::string Read(const std::string& name) override {
    FakeFileSystem::Data* data = fake_.Find(Path(name));
    // The same text for a missing file as in the tree on real files, so that the tests can compare
    // contents without asking which tree they run on.
    return data == nullptr ? "<missing>" : data->content;
  }
  bool SetLastWriteLongAgo(const std::string& name) override {
    if (!fake_.Exists(Path(name))) return false;
    // The change time has to stay later than this, because the tests compare the two.
    fake_.SetLastWriteTime(Path(name), 0);
    return true;
  }
  // The fake deletes a read-only file as POSIX does, and has nothing else that refuses.
  bool Protect(const std::string&) override { return false; }
  // One volume only; FakeFileSystem::linkError stands in for a link between two.
  PathString OtherVolume() override { return PathString(); }

 private:
  FakeFileSystem fake_;
};

// Runs the whole suite twice on the fake, with the exchange and without, so both branches of the
// tests that ask canExchange() are taken on any machine.
INSTANTIATE_TEST_SUITE_P(
    Fake, FsContractTest,
    ::testing::Values(ContractLayer{"Fake", [] { return std::make_unique<FakeTree>(true); }},
                      ContractLayer{"FakeWithoutExchange",
                                    [] { return std::make_unique<FakeTree>(false); }}),
    ContractLayerName);

}  // namespace
}  // namespace ostrabel
