// The server endpoint of the local socket: socket file and directory, the
// client table, the round-robin search, and the references that keep a
// client alive for the threads still using it. Runs in private namespaces.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os_common_svc.h"
#include "proc_util.h"
#include "stdout_capture.h"

namespace {

std::string SocketPath(const std::string& name) { return std::string(OSC_PIPE_DIR) + "/." + name; }

bool IsSocket(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 && S_ISSOCK(sb.st_mode);
}

// A client program's endpoint, connected to the named server.
std::unique_ptr<OSCommonPipe> Connect(const char* name) {
  std::unique_ptr<OSCommonPipe> client(new OSCommonPipe);
  std::string copy = name;
  EXPECT_EQ(0, client->Create(&copy[0]));
  return client;
}

TEST(ServerPipe, CreateChecksNameAndSlots) {
  struct Case {
    const char* what;
    size_t nameLength;
    unsigned maxClients;
    int result;
  } cases[] = {
      {"62 characters", 62, 4, 0},
      {"63 characters", 63, 4, -3},
      {"no slots", 10, 0, -3},
  };
  for (const Case& c : cases) {
    TraceAllOn on;
    OSCommonServerPipe server;
    std::string name(c.nameLength, 's');
    StdoutCapture out;
    EXPECT_EQ(c.result, server.Create(&name[0], c.maxClients)) << c.what;
    std::string logged = out.Take();
    if (c.result == 0) {
      EXPECT_TRUE(IsSocket(SocketPath(name))) << c.what;
      EXPECT_GE(server.GetFD(), 0);
      EXPECT_EQ("", logged);
    } else {
      EXPECT_NE(std::string::npos, logged.find("] File: ")) << logged;
      EXPECT_NE(std::string::npos, logged.find(" - Create: Invalid parameter passed in\n")) << logged;
      EXPECT_EQ(-1, server.GetFD());
    }
  }
}

// Directory and socket get their modes whatever the umask: under umask 000
// the socket would otherwise let any user connect.
TEST(ServerPipe, DirectoryAndSocketAreOnlyForTheOwner) {
  mode_t mask = umask(0);
  OSCommonServerPipe server;
  char name[] = "ModeTest";
  int created = server.Create(name, 1);
  umask(mask);
  ASSERT_EQ(0, created);
  struct stat sb;
  ASSERT_EQ(0, lstat(OSC_PIPE_DIR, &sb));
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(0600u, sb.st_mode & 0777);
  ASSERT_EQ(0, lstat(SocketPath(name).c_str(), &sb));
  EXPECT_EQ(0600u, sb.st_mode & 0777);
}

// Another user's tree at the directory's path is taken apart without
// following the links in it: what they point to survives.
TEST(ServerPipe, ForeignDirectoryRemovedWithoutFollowingItsLinks) {
  const std::string dir = OSC_PIPE_DIR, outside = "/run/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  ASSERT_TRUE(kt::WriteFile(outside + "/keep", "x"));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0777));
  ASSERT_EQ(0, mkdir((dir + "/a").c_str(), 0777));
  ASSERT_EQ(0, mkdir((dir + "/a/b").c_str(), 0777));
  ASSERT_TRUE(kt::WriteFile(dir + "/a/b/file", "x"));
  ASSERT_EQ(0, symlink(outside.c_str(), (dir + "/a/dirlink").c_str()));
  ASSERT_EQ(0, symlink((outside + "/keep").c_str(), (dir + "/filelink").c_str()));
  for (const char* p : {"", "/a", "/a/b", "/a/b/file"}) ASSERT_EQ(0, chown((dir + p).c_str(), 65534, 65534));

  OSCommonServerPipe server;
  char name[] = "ForeignTest";
  ASSERT_EQ(0, server.Create(name, 1));
  EXPECT_TRUE(kt::FileExists(outside + "/keep"));
  EXPECT_FALSE(kt::FileExists(dir + "/a"));
  EXPECT_FALSE(kt::FileExists(dir + "/filelink"));
  struct stat sb;
  ASSERT_EQ(0, lstat(dir.c_str(), &sb));
  EXPECT_EQ(0u, sb.st_uid);
  EXPECT_EQ(0600u, sb.st_mode & 0777);
  EXPECT_TRUE(IsSocket(SocketPath(name)));
}

TEST(ServerPipe, SocketLeftByAnEarlierRunIsReplaced) {
  char name[] = "StaleTest";
  mkdir(OSC_PIPE_DIR, 0600);
  {
    // The earlier run: bound, then gone without removing its file.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, SocketPath(name).c_str());
    ASSERT_EQ(0, bind(stale, (struct sockaddr*)&addr, sizeof(addr)));
    close(stale);
  }
  ASSERT_TRUE(IsSocket(SocketPath(name)));
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 2));
  std::unique_ptr<OSCommonPipe> client = Connect(name);
  OSCommonPipe* accepted = server.WaitForConnection(2000);
  ASSERT_NE(nullptr, accepted);
  accepted->Release();
}

TEST(ServerPipe, WaitForConnectionWithoutClient) {
  OSCommonServerPipe server;
  EXPECT_EQ(nullptr, server.WaitForConnection(100));  // never created: at once
  char name[] = "WaitTest";
  ASSERT_EQ(0, server.Create(name, 2));
  long long start = kt::NowMs();
  EXPECT_EQ(nullptr, server.WaitForConnection(150));
  long long took = kt::NowMs() - start;
  EXPECT_GE(took, 140);
  EXPECT_LT(took, 1500);
}

TEST(ServerPipe, ClientBeyondTheTableIsAcceptedAndClosed) {
  char name[] = "FullTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 64));
  std::vector<std::unique_ptr<OSCommonPipe>> clients;
  std::vector<OSCommonPipe*> accepted;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(Connect(name));
    OSCommonPipe* endpoint = server.WaitForConnection(2000);
    ASSERT_NE(nullptr, endpoint) << "client " << i + 1;
    accepted.push_back(endpoint);
  }
  TraceAllOn on;
  StdoutCapture out;
  std::unique_ptr<OSCommonPipe> extra = Connect(name);
  EXPECT_EQ(nullptr, server.WaitForConnection(2000));
  EXPECT_NE(std::string::npos, out.Take().find(" - No more room for new client!\n"));
  char byte;
  long long start = kt::NowMs();
  EXPECT_EQ(0, extra->Read(&byte, 1, 2000));  // its connection is closed
  EXPECT_LT(kt::NowMs() - start, 1000);

  // The 64 already in the table are untouched.
  EXPECT_EQ(1, clients.front()->Write((char*)"x", 1));
  OSCommonPipe* ready = server.ReadyToRead(0);
  EXPECT_EQ(accepted.front(), ready);
  if (ready) ready->Release();
  for (OSCommonPipe* endpoint : accepted) endpoint->Release();
}

TEST(ServerPipe, ReadyClientsAreServedInTurn) {
  char name[] = "TurnTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 8));
  std::unique_ptr<OSCommonPipe> a = Connect(name);
  OSCommonPipe* endpointA = server.WaitForConnection(2000);
  std::unique_ptr<OSCommonPipe> b = Connect(name);
  OSCommonPipe* endpointB = server.WaitForConnection(2000);
  std::unique_ptr<OSCommonPipe> c = Connect(name);
  OSCommonPipe* endpointC = server.WaitForConnection(2000);
  ASSERT_TRUE(endpointA && endpointB && endpointC);

  // A and C have requests waiting (nobody reads them); B is idle.
  a->Write((char*)"a", 1);
  c->Write((char*)"c", 1);
  ASSERT_TRUE(kt::WaitFor([&] { return server.WaitForReadable(0) == 1; }, 2000));
  OSCommonPipe* expected[] = {endpointA, endpointC, endpointA, endpointC, endpointA};
  for (OSCommonPipe* want : expected) {
    OSCommonPipe* got = server.ReadyToRead(0);
    EXPECT_EQ(want, got);
    if (got) got->Release();
  }
  endpointA->Release();
  endpointB->Release();
  endpointC->Release();
}

TEST(ServerPipe, NothingReadyGivesNullAfterAShortWait) {
  char name[] = "IdleTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 4));
  for (int clients = 0; clients < 2; ++clients) {
    std::unique_ptr<OSCommonPipe> idle;
    OSCommonPipe* endpoint = nullptr;
    if (clients) {
      idle = Connect(name);
      endpoint = server.WaitForConnection(2000);
    }
    long long start = kt::NowMs();
    EXPECT_EQ(nullptr, server.ReadyToRead(0)) << clients << " clients";
    long long took = kt::NowMs() - start;
    EXPECT_GE(took, 9) << clients << " clients";
    EXPECT_LT(took, 500) << clients << " clients";
    if (endpoint) endpoint->Release();
  }
}

TEST(ServerPipe, WaitForReadableWakesForDataOfOldAndNewClients) {
  char name[] = "WakeTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 4));

  long long start = kt::NowMs();
  EXPECT_EQ(0, server.WaitForReadable(100));  // nothing at all
  EXPECT_GE(kt::NowMs() - start, 95);

  // A client arrives while the wait runs, and sends.
  std::unique_ptr<OSCommonPipe> client;
  OSCommonPipe* endpoint = nullptr;
  std::thread arrival([&] {
    OSCommonSleep(50);
    client = Connect(name);
    endpoint = server.WaitForConnection(2000);
    client->Write((char*)"n", 1);
  });
  start = kt::NowMs();
  EXPECT_EQ(1, server.WaitForReadable(5000));
  EXPECT_LT(kt::NowMs() - start, 2000);
  arrival.join();
  ASSERT_NE(nullptr, endpoint);
  char byte;
  ASSERT_EQ(1, endpoint->Read(&byte, 1, 2000));

  // The client sends while the wait runs.
  std::thread sender([&] {
    OSCommonSleep(50);
    client->Write((char*)"r", 1);
  });
  start = kt::NowMs();
  EXPECT_EQ(1, server.WaitForReadable(5000));
  EXPECT_LT(kt::NowMs() - start, 2000);
  sender.join();
  OSCommonPipe* ready = server.ReadyToRead(0);
  EXPECT_EQ(endpoint, ready);
  if (ready) ready->Release();
  endpoint->Release();
}

TEST(ServerPipe, CloseRemovesSocketFileAndDirectoryOnce) {
  char name[] = "CloseTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 2));
  std::unique_ptr<OSCommonPipe> client = Connect(name);
  OSCommonPipe* endpoint = server.WaitForConnection(2000);
  ASSERT_NE(nullptr, endpoint);
  endpoint->Release();  // the table's reference is the last one now

  EXPECT_EQ(0, server.Close());
  EXPECT_FALSE(kt::FileExists(SocketPath(name)));
  EXPECT_FALSE(kt::FileExists(OSC_PIPE_DIR));
  EXPECT_EQ(-1, server.GetFD());
  char byte;
  EXPECT_EQ(0, client->Read(&byte, 1, 2000));  // the client was closed too

  // A second Close does nothing: not even to a directory made since.
  ASSERT_EQ(0, mkdir(OSC_PIPE_DIR, 0700));
  EXPECT_EQ(0, server.Close());
  EXPECT_TRUE(kt::FileExists(OSC_PIPE_DIR));
}

TEST(ServerPipe, CloseLeavesADirectoryThatHoldsOtherFiles) {
  char name[] = "ShareTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 2));
  ASSERT_TRUE(kt::WriteFile(std::string(OSC_PIPE_DIR) + "/other", "x"));
  EXPECT_EQ(0, server.Close());
  EXPECT_FALSE(kt::FileExists(SocketPath(name)));
  EXPECT_TRUE(kt::FileExists(std::string(OSC_PIPE_DIR) + "/other"));
}

TEST(ServerPipe, TableRefusesNullAndForeignEndpoints) {
  char name[] = "ForeignTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 2));
  std::unique_ptr<OSCommonPipe> foreign = Connect(name);  // never in the table
  TraceAllOn on;
  struct Case {
    const char* what;
    int (*call)(OSCommonServerPipe&, OSCommonPipe*);
    OSCommonPipe* client;
    int result;
    const char* logged;
  } cases[] = {
      {"add NULL", [](OSCommonServerPipe& s, OSCommonPipe* p) { return s.AddClient(p); }, nullptr, -3,
       " - pClient is NULL!\n"},
      {"remove NULL", [](OSCommonServerPipe& s, OSCommonPipe* p) { return s.RemoveClient(p); }, nullptr, -3,
       " - pClient is NULL!\n"},
      {"remove a foreign endpoint", [](OSCommonServerPipe& s, OSCommonPipe* p) { return s.RemoveClient(p); },
       foreign.get(), -1, " - Failed to remove client from table\n"},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    EXPECT_EQ(c.result, c.call(server, c.client)) << c.what;
    EXPECT_NE(std::string::npos, out.Take().find(c.logged)) << c.what;
  }
  // The foreign endpoint is alive and still connected.
  EXPECT_GE(foreign->GetFD(), 0);
  EXPECT_EQ(1, foreign->Write((char*)"x", 1));
}

// Counts its own destruction, so a test can see when the last holder let go.
class TrackedPipe : public OSCommonPipe {
 public:
  TrackedPipe(int fd, int* deleted) : OSCommonPipe(fd), m_deleted(deleted) {}
  ~TrackedPipe() override { ++*m_deleted; }

 private:
  int* m_deleted;
};

// A thread still holding a client that leaves the table keeps a live
// endpoint and descriptor; the peer sees the end at once; the endpoint goes
// with the last Release.
TEST(ServerPipe, HolderKeepsARemovedClientUntilItsRelease) {
  struct Case {
    const char* what;
    bool heldViaReadyToRead;  // else an AddRef of its own
    bool droppedByClose;      // else RemoveClient
  } cases[] = {
      {"AddRef, RemoveClient", false, false},
      {"AddRef, Close", false, true},
      {"ReadyToRead, RemoveClient", true, false},
      {"ReadyToRead, Close", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char name[] = "RefTest";
    OSCommonServerPipe server;
    ASSERT_EQ(0, server.Create(name, 4));
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    OSCommonPipe peer(fds[1]);
    int deleted = 0;
    TrackedPipe* client = new TrackedPipe(fds[0], &deleted);
    ASSERT_EQ(0, server.AddClient(client));  // the table takes the reference

    OSCommonPipe* held = client;
    if (c.heldViaReadyToRead) {
      peer.Write((char*)"r", 1);
      held = server.ReadyToRead(0);
      ASSERT_EQ(client, held);
    } else {
      client->AddRef();
    }

    EXPECT_EQ(0, c.droppedByClose ? server.Close() : server.RemoveClient(client));
    EXPECT_EQ(0, deleted);
    char byte;
    long long start = kt::NowMs();
    EXPECT_EQ(0, peer.Read(&byte, 1, 2000));  // end of stream, at once
    EXPECT_LT(kt::NowMs() - start, 1000);
    EXPECT_EQ(fds[0], held->GetFD());
    EXPECT_NE(-1, fcntl(fds[0], F_GETFD));  // the descriptor is still its own
    EXPECT_GE(held->Read(&byte, 1, 200), 0);

    held->Release();
    EXPECT_EQ(1, deleted);
    errno = 0;
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
    EXPECT_EQ(EBADF, errno);
  }
}

// The relay's pattern: one thread accepts and removes clients while another
// takes ready clients and reads them, and a third waits for activity. The
// references keep every endpoint alive for whoever still uses it (the
// sanitizer builds would report any use after its deletion).
TEST(ServerPipe, ThreadsShareTheTableSafely) {
  char name[] = "StressTest";
  OSCommonServerPipe server;
  ASSERT_EQ(0, server.Create(name, 8));
  std::atomic<int> done{0}, accepted{0}, served{0};
  std::thread connection([&] {
    for (int i = 0; i < 200; ++i) {
      std::unique_ptr<OSCommonPipe> client = Connect(name);
      OSCommonPipe* endpoint = server.WaitForConnection(2000);
      if (endpoint == nullptr) continue;
      ++accepted;
      client->Write((char*)"ping", 4);
      if (i % 2) OSCommonSleep(1);
      server.RemoveClient(endpoint);
      endpoint->Release();
    }
    done = 1;
  });
  std::thread writer([&] {
    while (!done) {
      OSCommonPipe* client = server.ReadyToRead(0);
      if (client == nullptr) continue;
      char request[4];
      if (client->Read(request, 4, 50) == 4) ++served;
      client->Release();
    }
  });
  std::thread idle([&] {
    while (!done) server.WaitForReadable(5);
  });
  connection.join();
  writer.join();
  idle.join();
  EXPECT_EQ(200, accepted.load());
  EXPECT_EQ(0, server.Close());
}

}  // namespace
