// The SSL library loader against stub libraries built for the test (all 18
// names, or all but one) and against the system's OpenSSL.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "os_common_svc.h"
#include "stdout_capture.h"
#include "sslsocket.h"

namespace {

class SslLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracelog.SetTraceLevel(0xFFFFFFFF);
    tracelog.SetComponent(0xFFFFFFFF);
    tracelog.SetLogTarget(1);
  }
  void TearDown() override {
    UnloadSSLLibrary();
    SSLLibrarySetNames(nullptr);
  }

  // Whether the library at path is mapped in this process just now.
  static bool Mapped(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  }

  // Runs LoadSSLLibrary and returns (result, what it logged).
  static std::pair<int, std::string> Load() {
    StdoutCapture capture;
    int rc = LoadSSLLibrary();
    return {rc, capture.Take()};
  }
};

TEST_F(SslLoaderTest, NoLibraryFoundLogsOnceAndStaysUnloaded) {
  const char* const names[] = {"libkel-no-such-ssl.so.9", "libkel-no-such-ssl.so.8", nullptr};
  SSLLibrarySetNames(names);
  auto [rc, log] = Load();
  EXPECT_EQ(0, rc);
  EXPECT_EQ(nullptr, pSSL);
  EXPECT_EQ(nullptr, pSSLLib);
  const std::string line = "Failed to load SSL library: libssl.so\n";
  ASSERT_NE(std::string::npos, log.find(line)) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once";
}

TEST_F(SslLoaderTest, LibraryMissingAnUnusedEntryIsRefusedAndClosed) {
  const char* const names[] = {SSL_STUB_MISSING, nullptr};
  SSLLibrarySetNames(names);
  auto [rc, log] = Load();
  EXPECT_EQ(0, rc);
  EXPECT_EQ(nullptr, pSSL);
  EXPECT_EQ(nullptr, pSSLLib);
  EXPECT_NE(std::string::npos, log.find("Failed to load SSL Library interface\n")) << log;
  EXPECT_FALSE(Mapped(SSL_STUB_MISSING));
}

TEST_F(SslLoaderTest, LaterNamesAreTriedWhenTheFirstAreAbsent) {
  const char* const names[] = {"libkel-no-such-ssl.so.9", SSL_STUB_FULL, nullptr};
  SSLLibrarySetNames(names);
  EXPECT_EQ(1, LoadSSLLibrary());
  EXPECT_EQ(&sslInterface, pSSL);
  EXPECT_EQ(dlsym(pSSLLib, "SSL_shutdown"), (void*)sslInterface.SSL_shutdown);
  // The stub has nothing to check certificates with; SSL_pending, which
  // every read uses, is bound all the same.
  EXPECT_EQ(nullptr, pSSLVerify);
  EXPECT_EQ(dlsym(pSSLLib, "SSL_pending"), (void*)pSSLPending);
  UnloadSSLLibrary();
  EXPECT_EQ(nullptr, pSSLPending);
}

TEST_F(SslLoaderTest, LoadTwiceOpensOnceAndLoadUnloadLoadOpensAgain) {
  const char* const names[] = {SSL_STUB_FULL, nullptr};
  SSLLibrarySetNames(names);
  ASSERT_EQ(1, LoadSSLLibrary());
  void* first = pSSLLib;
  EXPECT_EQ(1, LoadSSLLibrary());
  EXPECT_EQ(first, pSSLLib);
  EXPECT_EQ(1, UnloadSSLLibrary());
  EXPECT_EQ(nullptr, pSSL);
  EXPECT_EQ(nullptr, pSSLLib);
  EXPECT_FALSE(Mapped(SSL_STUB_FULL)) << "one unload releases however many loads";
  ASSERT_EQ(1, LoadSSLLibrary());
  EXPECT_TRUE(Mapped(SSL_STUB_FULL));
  EXPECT_EQ(dlsym(pSSLLib, "SSL_read"), (void*)sslInterface.SSL_read);
}

TEST_F(SslLoaderTest, UnloadWithNothingLoadedChangesNothing) {
  EXPECT_EQ(1, UnloadSSLLibrary());
  EXPECT_EQ(nullptr, pSSL);
  EXPECT_EQ(nullptr, pSSLLib);
}

// Today's OpenSSL lacks SSL_library_init and SSLv23_method: the adapters
// stand in, and the verification entries come along.
TEST_F(SslLoaderTest, SystemOpenSslLoadsWithAdaptersAndVerificationEntries) {
  ASSERT_EQ(1, LoadSSLLibrary());
  ASSERT_NE(nullptr, pSSL);
  EXPECT_EQ(1, pSSL->SSL_library_init());
  const void* method = pSSL->SSLv23_method();
  ASSERT_NE(nullptr, method);
  void* ctx = pSSL->SSL_CTX_new(method);
  ASSERT_NE(nullptr, ctx);
  pSSL->SSL_CTX_free(ctx);
  EXPECT_NE(nullptr, pSSLVerify);
}

}  // namespace
