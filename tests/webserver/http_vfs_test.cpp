// The tree of registered paths: who may register where, which registration
// serves a request target, and what happens when a plugin goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/client_ud_socket.h"
#include "network/tcp_socket.h"
#include "network/tls_socket.h"
#include "runtime/iomux.h"
#include "webserver/app_service_args.h"
#include "webserver/http_datasource.h"
#include "webserver/http_vfs.h"
#include "webserver/webserver.h"

namespace {

// A plugin connection whose registrations the test makes directly.
class Source : public HTTPDataSource {
public:
    // root is borrowed: the fixture creates and deletes the tree, while this object owns just the
    // records in paths.
    Source(Webserver* server, HTTPVfsEntry* root) : HTTPDataSource(server), root(root) {}
    ~Source() override
    {
        for (HTTPRegisteredPath* p : paths) delete p;
    }
    // Compares with SamePath rather than byte by byte. Returning null is what makes Register
    // create a new record.
    HTTPRegisteredPath* FindRegisteredPath(const char* text, size_t length) override
    {
        for (HTTPRegisteredPath* p : paths)
            if (HTTPVfs::SamePath(p->path, p->pathLength, text, length)) return p;
        return nullptr;
    }
    // Keeps one record per path for both kinds. Registering "/x" for HTTP and then for websockets
    // finds the first record again and adds a second bit to its kinds, so paths still holds one
    // entry for it.
    int Register(const char* path, bool websocket = false)
    {
        HTTPRegisteredPath* record = FindRegisteredPath(path, strlen(path));
        bool isNew = !record;
        if (isNew) record = new HTTPRegisteredPath(path, strlen(path));
        HTTPVfsEntry* entry = nullptr;
        int result = HTTPVfs::Register(root, nullptr, this, path, record, websocket, &entry);
        if (result == VFS_REGISTERED) {
            // The kind is added after the tree has accepted the path, so a refused registration
            // leaves the kinds of an existing record as they were.
            record->kinds |= websocket ? HTTP_PATH_KIND_WEBSOCKET : HTTP_PATH_KIND_HTTP;
            if (isNew) paths.push_back(record);
        }
        else if (isNew) {
            // Only a record made in this call may be freed here. One that was found belongs to
            // paths and still stands for an earlier, accepted registration.
            delete record;
        }
        return result;
    }
    HTTPVfsEntry* root;
    std::vector<HTTPRegisteredPath*> paths;
};

class VfsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        iomux = IIoMux::Create(true, 0);
        char* argv[] = { (char*)"test" };
        // The arguments are parsed before the server is created, because its constructor is given
        // args.
        ParseAppServiceArgsInto(&args, 1, argv);
        tls = CreateTLSSocketProvider(&tcp);
        server = new Webserver(iomux, &tcp, tls, &local, &args);
        root = new HTTPVfsEntry("/", 1, nullptr);
        a = new Source(server, root);
        b = new Source(server, root);
    }
    void TearDown() override
    {
        // The tree goes first, since its entries point to their owners a and b. The sources follow
        // before the server they were built with, and tls goes before the tcp member it was
        // created on.
        delete root;
        delete a;
        delete b;
        delete server;
        delete tls;
        delete iomux;
    }
    // The source and the record path that serve a target, as "owner path".
    std::string Lookup(const char* target, size_t* prefix = nullptr, bool* vacated = nullptr)
    {
        HTTPRegisteredPath* record = nullptr;
        HTTPVfsEntry* entry = HTTPVfs::Lookup(root, nullptr, target, &record, prefix, vacated);
        if (!entry) return record ? "record without entry" : "none";
        // An owner that is neither a nor b shows as "?", which is how the last test recognises its
        // third source.
        std::string owner = entry->owner == a ? "a" : entry->owner == b ? "b" : "?";
        return owner + " " + (record ? record->path : "(no record)");
    }

    IIoMux* iomux = nullptr;
    AppServiceArgs args;
    TCPSocketProvider tcp;
    ClientUDSocketProvider local;
    TLSSocketProvider* tls = nullptr;
    Webserver* server = nullptr;
    HTTPVfsEntry* root = nullptr;
    Source* a = nullptr;
    Source* b = nullptr;
};

TEST_F(VfsTest, WhoMayRegisterWhere)
{
    EXPECT_EQ(a->Register("/a/b"), VFS_REGISTERED);
    EXPECT_EQ(b->Register("/a"), VFS_REGISTERED) << "above another plugin's path";
    // b owns "/a" by now, but a's "/a/b" lies closer to the new path, and that is what refuses it.
    EXPECT_EQ(b->Register("/a/b/c"), VFS_ALREADY_REGISTERED) << "below another plugin's path";
    EXPECT_EQ(b->Register("/a/b"), VFS_ALREADY_REGISTERED);
    EXPECT_EQ(a->Register("/x"), VFS_REGISTERED);
    EXPECT_EQ(a->Register("/x", true), VFS_REGISTERED) << "the same path for websockets too";
    EXPECT_EQ(a->Register("/x"), VFS_ALREADY_REGISTERED) << "twice for HTTP";
    EXPECT_EQ(a->Register("/x", true), VFS_ALREADY_REGISTERED) << "twice for websockets";
    EXPECT_EQ(a->Register("/"), VFS_INVALID_PATH);
    EXPECT_EQ(a->Register("//"), VFS_INVALID_PATH);
    EXPECT_EQ(a->Register("relative"), VFS_INVALID_PATH);
    EXPECT_EQ(a->Register(""), VFS_INVALID_PATH);
    // With its leading slash this path is WS_MAX_PATH_LEN + 1 characters long.
    std::string tooLong = "/" + std::string(WS_MAX_PATH_LEN, 'p');
    EXPECT_EQ(a->Register(tooLong.c_str()), VFS_INVALID_PATH);
    // Doubled and trailing slashes name the same segments.
    EXPECT_EQ(a->Register("/d//e/"), VFS_REGISTERED);
    HTTPVfsEntry* d = root->FindChild("d", 1);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->FindChild("e", 1), nullptr);
    // No child with an empty name may exist, neither from the doubled slash above nor from the
    // refused "/" and "//".
    EXPECT_EQ(root->FindChild("", 0), nullptr);
}

TEST_F(VfsTest, TheDeepestRegisteredPrefixServes)
{
    ASSERT_EQ(a->Register("/a"), VFS_REGISTERED);
    ASSERT_EQ(a->Register("/a/b"), VFS_REGISTERED);
    ASSERT_EQ(a->Register("/d//e"), VFS_REGISTERED);
    size_t prefix = 0;
    // The query is cut off before matching, so its slashes add no segments. "/a/b" is the deepest
    // match and prefix is its length, 4.
    EXPECT_EQ(Lookup("/a/b/c?q=/x/y", &prefix), "a /a/b");
    EXPECT_EQ(prefix, 4u);
    // Whole segments are compared: "bc" is not "b", so the lookup falls back to "/a" with a prefix
    // of 2.
    EXPECT_EQ(Lookup("/a/bc", &prefix), "a /a");
    EXPECT_EQ(prefix, 2u);
    EXPECT_EQ(Lookup("/a"), "a /a");
    EXPECT_EQ(Lookup("/a/"), "a /a");
    // The record keeps the spelling it was registered with, although the target has a single
    // slash.
    EXPECT_EQ(Lookup("/d/e/f"), "a /d//e");
    EXPECT_EQ(Lookup("/d/x"), "none") << "an entry made on the way is no registration";
    EXPECT_EQ(Lookup("/nothing"), "none");
    EXPECT_EQ(Lookup("/"), "none");
    EXPECT_EQ(Lookup("no-slash"), "none");
    // "/a" would cover this target, yet a target over the length limit finds nothing.
    std::string tooLong = "/a/" + std::string(WS_MAX_PATH_LEN, 'p');
    EXPECT_EQ(Lookup(tooLong.c_str()), "none");
}

TEST_F(VfsTest, AnotherPluginBetweenTwoRegistrationsDoesNotHideTheUpperOne)
{
    // b's path lies below a's, with an unowned entry in between.
    ASSERT_EQ(b->Register("/a/m/n"), VFS_REGISTERED);
    // a must come second: with "/a" already taken, b's path below it would be refused.
    ASSERT_EQ(a->Register("/a"), VFS_REGISTERED);
    EXPECT_EQ(Lookup("/a/m/x"), "a /a");
    EXPECT_EQ(Lookup("/a/m/n/x"), "b /a/m/n");
}

TEST_F(VfsTest, APluginThatGoesLeavesOnlyItsOwnPaths)
{
    ASSERT_EQ(b->Register("/a/b/c"), VFS_REGISTERED);
    ASSERT_EQ(a->Register("/a"), VFS_REGISTERED);
    ASSERT_EQ(a->Register("/other"), VFS_REGISTERED);
    // Only the tree forgets a here. The object and its records live on until TearDown.
    HTTPVfs::ReleaseOwner(root, a);
    bool vacated = false;
    EXPECT_EQ(Lookup("/a/x", nullptr, &vacated), "none");
    EXPECT_TRUE(vacated) << "a path whose plugin went away";
    EXPECT_EQ(Lookup("/other", nullptr, &vacated), "none");
    EXPECT_TRUE(vacated);
    EXPECT_EQ(Lookup("/a/b/c/d", nullptr, &vacated), "b /a/b/c") << "the other plugin's path stays";
    // vacated was still true from the lookup before, so this also shows that a successful lookup
    // clears it.
    EXPECT_FALSE(vacated);
    EXPECT_EQ(Lookup("/never", nullptr, &vacated), "none");
    EXPECT_FALSE(vacated) << "never registered is 404, not 503";
    // A plugin that comes back (a new connection) takes its path again.
    Source again(server, root);
    // b's "/a/b/c" further down does not stand in the way, as registering above another plugin's
    // path is allowed.
    EXPECT_EQ(again.Register("/a"), VFS_REGISTERED);
    EXPECT_EQ(Lookup("/a/x", nullptr, &vacated), "? /a");
    EXPECT_FALSE(vacated);
    EXPECT_EQ(Lookup("/a/b/c/d"), "b /a/b/c");
    // again is destroyed at the end of this test, before TearDown deletes the tree, so no entry
    // may still name it as owner.
    HTTPVfs::ReleaseOwner(root, &again);
}

}  // namespace
