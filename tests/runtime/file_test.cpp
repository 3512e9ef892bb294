/*
 * Exercises file reading, writing, removal and directory listing on a real file system, first
 * through direct calls and then through tasks driven by an event loop. Expected states are set up
 * and inspected with plain C and POSIX calls, so the code under test does not vouch for itself.
 * The task tests share a fixture whose progress callbacks take the next block or read request from
 * a queue and record what arrived. Its completion and failure callbacks stop the loop, which lets
 * RunLoop return and the recorded events be compared. The queues therefore have to be filled
 * before the loop runs.
 */
#include "runtime/file.h"
#include "runtime/file_task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/debug.h"
#include "tests/runtime/loop_helpers.h"

namespace {

// A fresh directory under /tmp for each test, removed with a shell at the
// end so that a broken RemoveDirectory cannot hide its own leftovers.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ordalis-file-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // rm removes symbolic links it meets in the tree without following them, so the links made
        // by the tests do not lead it to their targets.
        std::string cmd = "rm -rf '" + path + "'";
        // ADD_FAILURE marks the test as failed but does not leave the function, which suits a
        // destructor.
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not clean " << path;
    }
    // The name is appended unchecked, so it may hold several components, as in "no/such/dir".
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Creates the file or replaces its content. ASSERT_NE needs a function returning void and leaves
// just this helper: after a failed open the calling test goes on.
void put_file(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Reads the file whole, in blocks of up to 4096 bytes until fread returns 0. A file that cannot be
// opened gives the text "(missing)", which keeps it apart from an empty file.
std::string get_file(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "(missing)";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// lstat looks at the link itself, so a dangling link still counts as existing. With stat, a link
// left behind with no target would look removed.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// directory with st_mode 040700 gives 0700. A path that cannot be examined gives 0.
unsigned mode_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Log target with the file flag set, which makes the file classes print their steps. Clearing
// logFlags silences it again.
class TestLog : public IInstanceLog {
public:
    TestLog() { logFlags = LOG_FILES; }
    const char* GetLogName() override { return "test"; }
    const char* GetLogDomain() override { return "files"; }
};

}  // namespace

TEST(FileWriteRead, WriteAppendReadSeek)
{
    TempDir dir;
    std::string path = dir / "data.bin";
    IFileWrite* w = FileSystem::OpenWriteFile(path.c_str(), false);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->IsOpen());
    EXPECT_TRUE(w->Write("0123456789", 10));
    // A write of length 0 is a success, not an error.
    EXPECT_TRUE(w->Write("", 0));
    EXPECT_TRUE(w->Close());
    EXPECT_FALSE(w->IsOpen());
    // Writing after Close must report failure; the object itself stays usable until it is deleted.
    EXPECT_FALSE(w->Write("x", 1));
    delete w;

    // Append mode keeps the ten digits, so the file ends up with 13 bytes, which the seeks below
    // rely on.
    w = FileSystem::OpenWriteFile(path.c_str(), true);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Write("abc", 3));
    delete w;   // closes
    EXPECT_EQ(get_file(path), "0123456789abc");

    IFileRead* r = FileSystem::OpenReadFile(path.c_str());
    ASSERT_NE(r, nullptr);
    char buf[16];
    EXPECT_EQ(r->Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(r->Tell(), 4);
    EXPECT_FALSE(r->Eof());
    // The second argument is the origin, numbered as for fseek: 0 start, 1 current position, 2
    // end. With 13 bytes, -3 from the end is offset 10, where "abc" starts.
    EXPECT_TRUE(r->Seek(-3, 2));   // from the end
    EXPECT_EQ(r->Read(buf, 16), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Asking for 16 bytes with 3 left gives a short read, and that is what sets the end state.
    EXPECT_TRUE(r->Eof());
    // Offset 2 and then 2 further is offset 4, so the next two bytes are "45". The reads also show
    // that seeking back works after the end was reached.
    EXPECT_TRUE(r->Seek(2, 0));
    EXPECT_TRUE(r->Seek(2, 1));    // from here
    EXPECT_EQ(r->Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "45");
    EXPECT_FALSE(r->Seek(-100, 0));
    EXPECT_TRUE(r->Close());
    // A closed reader reports position 0, end of file and empty reads, so a loop that runs until
    // Eof still ends.
    EXPECT_EQ(r->Tell(), 0);
    EXPECT_TRUE(r->Eof());
    EXPECT_EQ(r->Read(buf, 4), 0u);
    delete r;

    EXPECT_EQ(FileSystem::OpenReadFile((dir / "missing").c_str()), nullptr);
    // Opening for writing does not create parent directories; the write task tested further down
    // does.
    EXPECT_EQ(FileSystem::OpenWriteFile((dir / "no/such/dir").c_str(), false), nullptr);
}

TEST(FileWriteRead, FailuresAreReported)
{
    // A read error is no end of file.
    TempDir dir;
    IFileRead* r = FileSystem::OpenReadFile(dir.path.c_str());   // a directory opens, but cannot be read
    // Where the platform refuses to open a directory as a stream, there is no reader and this part
    // does not apply.
    if (r) {
        char buf[8];
        EXPECT_EQ(r->Read(buf, sizeof(buf)), 0u);
        // Read returns 0 both at the end and on an error; Eof staying false is how a caller tells
        // the two apart.
        EXPECT_FALSE(r->Eof());
        delete r;
    }
    // Data that cannot reach the disk makes Close fail.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
    IFileWrite* w = FileSystem::OpenWriteFile("/dev/full", false);
    ASSERT_NE(w, nullptr);
    // The result is not checked, because 8 bytes may just sit in the stream buffer and be reported
    // as written. The error has to show when Close flushes them.
    w->Write("buffered", 8);
    EXPECT_FALSE(w->Close());
    // Deleting after a failed Close must work too.
    delete w;
}

TEST(FileWriteRead, LogsStepsButNeverContents)
{
    TempDir dir;
    TestLog log;
    std::string path = dir / "secret.txt";
    LogCapture capture;
    IFileWrite* w = FileSystem::OpenWriteFile(path.c_str(), false, &log);
    ASSERT_NE(w, nullptr);
    w->Write("password=hunter2", 16);
    // Deleting the writer closes it and brings the 16 bytes to the file before the reader opens
    // it.
    delete w;
    IFileRead* r = FileSystem::OpenReadFile(path.c_str(), &log);
    ASSERT_NE(r, nullptr);
    char buf[32];
    EXPECT_EQ(r->Read(buf, sizeof(buf)), 16u);
    // This second read finds nothing left and produces the "fread() end" line looked for below.
    EXPECT_EQ(r->Read(buf, sizeof(buf)), 0u);
    delete r;
    // The directory exists already, so mkdir fails and the failure is logged.
    FileSystem::CreateDirectory(dir.path.c_str(), 0700, &log);

    std::string text = capture.Text();
    EXPECT_NE(text.find("FileSystem::OpenWriteFile fileName:" + path + " append:0"), std::string::npos) << text;
    EXPECT_NE(text.find("::Write len:16"), std::string::npos) << text;
    EXPECT_NE(text.find("::Read len:16"), std::string::npos) << text;
    EXPECT_NE(text.find("fread() end"), std::string::npos) << text;
    // The mode is logged in decimal: 0700 is 7 * 64 = 448.
    EXPECT_NE(text.find("FileSystem::CreateDirectory absolutePath:" + dir.path + " mode:448 mkdir() failed"),
              std::string::npos)
        << text;
    // The content must not show up as text, nor as a hex dump with or without blanks between the
    // bytes.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("68 75 6e 74"), std::string::npos) << text;
    EXPECT_EQ(text.find("68756e74"), std::string::npos) << text;

    // Without the flag nothing is printed.
    log.logFlags = 0;
    // A second capture is used because the first one still holds the earlier steps.
    LogCapture quiet;
    delete FileSystem::OpenReadFile(path.c_str(), &log);
    EXPECT_EQ(quiet.Text(), "");
}

TEST(FileSystemOps, ExistsTimesRemoveCreate)
{
    TempDir dir;
    std::string f = dir / "f";
    EXPECT_FALSE(FileSystem::FileExists(f.c_str()));
    // -1 stands for a time that cannot be read, here because the file does not exist yet.
    EXPECT_EQ(FileSystem::GetLastWriteTime(f.c_str()), -1);
    EXPECT_FALSE(FileSystem::RemoveFile(f.c_str()));
    put_file(f, "x");
    EXPECT_TRUE(FileSystem::FileExists(f.c_str()));
    // The exact time depends on the clock; the bound rules out -1, 0 and other values too small
    // for a file written just now.
    EXPECT_GT(FileSystem::GetLastWriteTime(f.c_str()), 1600000000);
    EXPECT_TRUE(FileSystem::RemoveFileSync(f.c_str()));
    EXPECT_FALSE(exists(f));

    std::string d = dir / "d";
    EXPECT_TRUE(FileSystem::CreateDirectory(d.c_str(), 0700));
    // The umask can clear bits but not add them, and the usual masks touch only group and other
    // bits, which 0700 does not have.
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_FALSE(FileSystem::CreateDirectory(d.c_str(), 0700));   // exists already
    // One level is created per call: with "a" missing, "a/b" fails.
    EXPECT_FALSE(FileSystem::CreateDirectory((dir / "a/b").c_str(), 0700));
    EXPECT_TRUE(FileSystem::RemoveDirectorySync(d.c_str()));
    EXPECT_FALSE(FileSystem::RemoveDirectory(d.c_str()));
}

// A directory can be removed only when it is empty, so the walk has to clear the deepest level
// first. The tree has files on three levels and one directory that is empty from the start.
TEST(FileSystemOps, RemoveDirectoryTree)
{
    TempDir dir;
    std::string top = dir / "tree";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/empty").c_str(), 0700), 0);
    put_file(top + "/1.txt", "1");
    put_file(top + "/a/2.txt", "2");
    put_file(top + "/a/b/3.txt", "3");
    EXPECT_TRUE(FileSystem::RemoveDirectory(top.c_str()));
    EXPECT_FALSE(exists(top));
}

TEST(FileSystemOps, RemoveDirectoryNeverFollowsLinks)
{
    TempDir dir;
    // Targets outside the tree that links inside it point to.
    std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    put_file(outside + "/keep.txt", "precious");
    put_file(dir / "keep-file.txt", "precious too");

    std::string top = dir / "tree";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
    // A walk that used stat would take this link for a directory, descend and delete keep.txt
    // outside the tree.
    ASSERT_EQ(symlink(outside.c_str(), (top + "/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir / "keep-file.txt").c_str(), (top + "/filelink").c_str()), 0);
    // The target does not exist, so following this link fails. It still has to be unlinked, or its
    // parent would not be empty and could not be removed.
    ASSERT_EQ(symlink("/nonexistent/target", (top + "/dangling").c_str()), 0);

    EXPECT_TRUE(FileSystem::RemoveDirectory(top.c_str()));
    EXPECT_FALSE(exists(top));
    EXPECT_EQ(get_file(outside + "/keep.txt"), "precious");
    EXPECT_EQ(get_file(dir / "keep-file.txt"), "precious too");

    // A link given as the directory itself: the link goes, the target stays.
    std::string link = dir / "link-to-outside";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_TRUE(FileSystem::RemoveDirectory(link.c_str()));
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(get_file(outside + "/keep.txt"), "precious");
}

TEST(FileSystemOps, DeepPathsAreNotCut)
{
    // Paths far longer than any fixed buffer are still walked whole.
    TempDir dir;
    std::string top = dir / "deep";
    std::string p = top;
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    // 200 characters stay below the usual limit of 255 for one name. Fifteen levels add 15 * 201 =
    // 3015 characters, which keeps the whole path under the 4096 that Linux accepts in one call.
    std::string name(200, 'n');
    for (int i = 0; i < 15; i++) {
        p += "/" + name;
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p.size();
    }
    put_file(p + "/leaf.txt", "x");
    EXPECT_GT(p.size(), 3000u);
    EXPECT_TRUE(FileSystem::RemoveDirectory(top.c_str()));
    EXPECT_FALSE(exists(top));
}

TEST(DirectoryList, FilesAndDirectories)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    put_file(dir / "a.txt", "a");
    ASSERT_EQ(symlink("a.txt", (dir / "link").c_str()), 0);
    // The link and the fifo are neither regular files nor directories, and the listing is expected
    // to leave them out.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

    IDirectory* d = FileSystem::OpenDirectory(dir.path.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> files, dirs;
    // Each entry returned belongs to the caller and is deleted here. Whatever is not a file lands
    // in dirs, so a reported link, fifo, "." or ".." would spoil the comparison below.
    while (IDirectoryEntry* e = d->ReadNext()) {
        (e->IsFile() ? files : dirs).push_back(e->GetName());
        delete e;
    }
    // Reading on after the end keeps returning null.
    EXPECT_EQ(d->ReadNext(), nullptr);
    EXPECT_TRUE(d->Close());
    EXPECT_FALSE(d->IsOpen());
    delete d;
    EXPECT_EQ(files, std::vector<std::string>{ "a.txt" });
    EXPECT_EQ(dirs, std::vector<std::string>{ "sub" });
    EXPECT_EQ(FileSystem::OpenDirectory((dir / "none").c_str()), nullptr);
}

TEST(FileDeath, NullPaths)
{
    // The threadsafe style runs the test program anew for the child process instead of continuing
    // in a plain fork, which matters once a process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FileWrite(nullptr, false, nullptr), "FileWrite::FileWrite empty filenamePath not allowed");
    EXPECT_DEATH(FileRead(nullptr, nullptr), "FileRead::FileRead empty filenamePath not allowed");
    EXPECT_DEATH(Directory(nullptr, nullptr), "Directory::Directory empty directoryPath not allowed");
}

// --- File tasks on a real loop -----------------------------------------------

class FileTaskTest : public LoopTest {
public:
    // Callbacks in the order they came. A completed read also carries the text left in the buffer,
    // as in "complete:012345".
    std::vector<std::string> events;
    std::vector<std::string> blocks;   // what the write task gets, one per progress
    std::vector<std::string> chunks;   // what the read task delivered
    std::vector<std::pair<unsigned, bool>> requests;   // Read calls of the reader, one per chunk

    // Hands over one block per call. The block is copied and taken off the queue first, so
    // blocks.empty() then says whether it was the last: three blocks are written with the flags
    // false, false, true. The text "(null)" stands for an end without data.
    void WriteProgress(TaskFileWrite* t, void*)
    {
        events.push_back("progress");
        if (blocks.empty()) {
            ADD_FAILURE() << "progress after the last block";
            return;
        }
        std::string b = blocks.front();
        blocks.erase(blocks.begin());
        if (b == "(null)")
            t->Write(nullptr, 0, true);
        else
            t->Write(b.data(), (unsigned)b.size(), blocks.empty());
    }
    void WriteDone(TaskFileWrite*)
    {
        events.push_back("complete");
        Stop();
    }
    void WriteFailed(TaskFileWrite*)
    {
        events.push_back("failed");
        Stop();
    }

    // Copies the chunk, since the buffer belongs to the task, and answers with the next queued
    // pair of size and stop flag. An empty queue answers with size 0 and no stop.
    void ReadProgress(TaskFileRead* t, void*)
    {
        chunks.push_back(std::string((const char*)t->buffer, t->length));
        std::pair<unsigned, bool> next = requests.empty() ? std::make_pair(0u, false) : requests.front();
        if (!requests.empty()) requests.erase(requests.begin());
        t->Read(next.first, next.second);
    }
    void ReadDone(TaskFileRead* t)
    {
        // Without a buffer the length is taken as 0, whatever the task's length field says.
        events.push_back("complete:" + std::string((const char*)t->buffer, t->buffer ? t->length : 0));
        Stop();
    }
    void ReadFailed(TaskFileRead*)
    {
        events.push_back("failed");
        Stop();
    }
};

TEST_F(FileTaskTest, WriteCreatesPrivateDirectories)
{
    TempDir dir;
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    TaskFileWrite task(&ctx, base.c_str(), "sub/dir/file.txt", false);
    // The callbacks are passed as complete, failed, progress. The first two have the same
    // signature, so swapping them would still compile.
    UTaskTemplate<FileTaskTest, TaskFileWrite> user(this, &FileTaskTest::WriteDone, &FileTaskTest::WriteFailed,
                                                    &FileTaskTest::WriteProgress);
    blocks = { "first ", "second ", "last" };
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, (std::vector<std::string>{ "progress", "progress", "progress", "complete" }));
    EXPECT_EQ(get_file(dir / "sub/dir/file.txt"), "first second last");
    // Both missing directories are created on the way, with access for the owner alone.
    EXPECT_EQ(mode_of(dir / "sub"), 0700u);
    EXPECT_EQ(mode_of(dir / "sub/dir"), 0700u);
}

// Each test runs its loop once: a loop that has shut down stays down.
TEST_F(FileTaskTest, WriteEmptyFile)
{
    TempDir dir;
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileWrite> user(this, &FileTaskTest::WriteDone, &FileTaskTest::WriteFailed,
                                                    &FileTaskTest::WriteProgress);
    TaskFileWrite task(&ctx, base.c_str(), "empty", false);
    // Ends the file at the first progress call with a null pointer and length 0; the file must
    // exist all the same.
    blocks = { "(null)" };
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, (std::vector<std::string>{ "progress", "complete" }));
    EXPECT_TRUE(exists(dir / "empty"));
    EXPECT_EQ(get_file(dir / "empty"), "");
}

TEST_F(FileTaskTest, WriteAppends)
{
    TempDir dir;
    put_file(dir / "log.txt", "line1\n");
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileWrite> user(this, &FileTaskTest::WriteDone, &FileTaskTest::WriteFailed,
                                                    &FileTaskTest::WriteProgress);
    TaskFileWrite task(&ctx, base.c_str(), "log.txt", true);
    blocks = { "line2\n" };
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, (std::vector<std::string>{ "progress", "complete" }));
    EXPECT_EQ(get_file(dir / "log.txt"), "line1\nline2\n");
}

TEST_F(FileTaskTest, WriteFailsWithoutDirectory)
{
    TempDir dir;
    put_file(dir / "plain", "a file, not a directory");
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileWrite> user(this, &FileTaskTest::WriteDone, &FileTaskTest::WriteFailed,
                                                    &FileTaskTest::WriteProgress);
    // "plain" is a regular file where a directory is needed. The task fails before it asks for
    // data, so no progress event is expected.
    TaskFileWrite task(&ctx, base.c_str(), "plain/x.txt", false);   // cannot be created
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, std::vector<std::string>{ "failed" });
}

TEST_F(FileTaskTest, WriteFailsWhenDataIsNotStored)
{
    // Buffered data that cannot be stored fails the task at the latest when
    // the file is closed.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
    STaskContext ctx(iomux);
    UTaskTemplate<FileTaskTest, TaskFileWrite> user(this, &FileTaskTest::WriteDone, &FileTaskTest::WriteFailed,
                                                    &FileTaskTest::WriteProgress);
    TaskFileWrite task(&ctx, "/dev/", "full", false);
    // The few bytes may be accepted into a buffer first, which is why one progress event comes
    // before the failure. No "complete" may appear.
    blocks = { "will not fit" };
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, (std::vector<std::string>{ "progress", "failed" }));
}

TEST_F(FileTaskTest, WriteStopped)
{
    TempDir dir;
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    struct Stopper {
        FileTaskTest* test;
        // Stops the task from inside its own progress callback, without writing. The task then
        // ends through the failure callback, which is forwarded to the fixture and stops the loop.
        void Progress(TaskFileWrite* t, void*) { t->Stop(); }
        void Done(TaskFileWrite* t) { test->WriteDone(t); }
        void Failed(TaskFileWrite* t) { test->WriteFailed(t); }
    } stopper{ this };
    UTaskTemplate<Stopper, TaskFileWrite> user(&stopper, &Stopper::Done, &Stopper::Failed, &Stopper::Progress);
    TaskFileWrite task(&ctx, base.c_str(), "stopped", false);
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, std::vector<std::string>{ "failed" });
}

TEST_F(FileTaskTest, ReadInChunks)
{
    TempDir dir;
    put_file(dir / "ten", "0123456789");
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileRead> user(this, &FileTaskTest::ReadDone, &FileTaskTest::ReadFailed,
                                                   &FileTaskTest::ReadProgress);
    TaskFileRead task(&ctx, base.c_str(), "ten", 4, false);
    // The task makes the first read of 4 itself; each pair answers one chunk. Ten bytes arrive as
    // 4, 4 and 2, then an empty chunk marks the end and is answered with size 0.
    requests = { { 4, false }, { 4, false }, { 4, false }, { 0, false } };
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(chunks, (std::vector<std::string>{ "0123", "4567", "89", "" }));
    ASSERT_EQ(events.size(), 1u);
    // What the buffer holds after the end is left open, so only the prefix is compared.
    EXPECT_EQ(events[0].substr(0, 9), "complete:");
}

TEST_F(FileTaskTest, ReadFirstChunkOnly)
{
    TempDir dir;
    put_file(dir / "ten", "0123456789");
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileRead> user(this, &FileTaskTest::ReadDone, &FileTaskTest::ReadFailed,
                                                   &FileTaskTest::ReadProgress);
    // The last argument asks for the first chunk alone: its 6 bytes come with completion and there
    // is no progress call.
    TaskFileRead task(&ctx, base.c_str(), "ten", 6, true);
    task.Start(&user);
    RunLoop();
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(events, std::vector<std::string>{ "complete:012345" });
}

TEST_F(FileTaskTest, ReadStopsWhenAsked)
{
    TempDir dir;
    put_file(dir / "ten", "0123456789");
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileRead> user(this, &FileTaskTest::ReadDone, &FileTaskTest::ReadFailed,
                                                   &FileTaskTest::ReadProgress);
    TaskFileRead task(&ctx, base.c_str(), "ten", 3, false);
    // The stop flag wins over the size: no further 5 bytes are read, and the first chunk is still
    // in the buffer at completion.
    requests = { { 5, true } };   // take one chunk, then stop
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(chunks, std::vector<std::string>{ "012" });
    EXPECT_EQ(events, std::vector<std::string>{ "complete:012" });
}

TEST_F(FileTaskTest, ReadFailsForMissingFile)
{
    TempDir dir;
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileRead> user(this, &FileTaskTest::ReadDone, &FileTaskTest::ReadFailed,
                                                   &FileTaskTest::ReadProgress);
    TaskFileRead task(&ctx, base.c_str(), "missing", 4, false);
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, std::vector<std::string>{ "failed" });
}

TEST_F(FileTaskTest, ReadErrorIsNoEndOfFile)
{
    // A directory opens as a stream but cannot be read: an error, not an
    // empty file.
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "adir").c_str(), 0700), 0);
    STaskContext ctx(iomux);
    std::string base = dir.path + "/";
    UTaskTemplate<FileTaskTest, TaskFileRead> user(this, &FileTaskTest::ReadDone, &FileTaskTest::ReadFailed,
                                                   &FileTaskTest::ReadProgress);
    TaskFileRead task(&ctx, base.c_str(), "adir", 4, false);
    task.Start(&user);
    RunLoop();
    EXPECT_EQ(events, std::vector<std::string>{ "failed" });
    // An empty chunk would mean the end of the file, so none may be delivered on an error.
    EXPECT_TRUE(chunks.empty());
}
