// A process that keeps the SSL library between sessions, as kelctl's
// workers do: card after card through the interface table, each session
// ended by ForgetSession. Every card's certificate is judged for itself,
// whatever the card before it was, and the library is looked for once.
// Its own test program: the keeping lasts as long as the process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "https_test_util.h"
#include "proc_util.h"
#include "sslsocket.h"
#include "vidoze.h"
#include "vidoze_private.h"

namespace {

class KeptTls : public ::testing::Test {
 protected:
  void SetUp() override {
    vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
    setenv("VIDOZE_KNOWN_CARDS", Path("known_cards").c_str(), 1);
    unsetenv("VIDOZE_TLS_INSECURE");
  }
  void TearDown() override {
    vidoze_private::ForgetSession();
    SSLLibrarySetNames(nullptr);
  }

  std::string Path(const std::string& name) { return dir.Path() + "/" + name; }
  std::string Sub(const std::string& name) {
    mkdir(Path(name).c_str(), 0700);
    return Path(name);
  }

  // A session to 127.0.0.1:port as kelctl makes one; vidozeInit's status.
  int Init(int port) {
    ZOVA_TRANSPORT_INFO info = ht::XmlSession("127.0.0.1", port);
    EXPECT_EQ(0, vi->zovaSetTransportSessionInfo(&info));
    return vi->vidozeInit();
  }

  const vidozeInterface* vi = nullptr;
  vt::TempDir dir;
};

// Trusted, refused, pinned and checked-off cards in turn: no verdict, pin,
// switch or TLS session of one card reaches the next. After the first
// card the library's names point nowhere: the later cards are served only
// because the library is never looked for again.
TEST_F(KeptTls, EachCardGetsItsOwnVerdictFromOneLoadedLibrary) {
  ht::WebCard trusted, selfSigned, pinned, otherName, repinned;
  ASSERT_TRUE(trusted.Start(Sub("t"), {}, 4431));
  ASSERT_TRUE(selfSigned.Start(Sub("s"), {"--cert-mode", "self-signed"}, 4432));
  ASSERT_TRUE(pinned.Start(Sub("p"), {"--cert-mode", "self-signed"}, 4433));
  ASSERT_TRUE(otherName.Start(Sub("o"), {"--cert-mode", "other-name"}, 4434));
  ASSERT_TRUE(repinned.Start(Sub("r"), {}, 4435));
  std::string authorities;
  for (const char* card : {"t", "o", "r"}) authorities += kt::ReadFile(Path(card) + "/certs/ca.pem");
  ASSERT_TRUE(kt::WriteFile(Path("authorities.pem"), authorities));
  setenv("SSL_CERT_FILE", Path("authorities.pem").c_str(), 1);
  // The signed card at 4435 is pinned to the self-signed card's certificate.
  ASSERT_TRUE(kt::WriteFile(Path("known_cards"),
                            "127.0.0.1:4433 " + ht::Fingerprint(Path("p/certs/card.pem")) + "\n" +
                                "127.0.0.1:4435 " + ht::Fingerprint(Path("s/certs/card.pem")) +
                                "\n"));

  vidoze_private::KeepTlsBetweenSessions();
  EXPECT_EQ(nullptr, pSSLLib) << "loaded before any card asked for it";
  const struct {
    const char* what;
    int port;
    bool insecure;
    int refused;  // the reason; 0: accepted
  } sessions[] = {
      {"trusted", 4431, false, 0},
      {"self-signed", 4432, false, VIDOZE_TLS_REFUSED_UNTRUSTED},
      {"pinned", 4433, false, 0},
      {"issued for another name", 4434, false, VIDOZE_TLS_REFUSED_WRONG_NAME},
      {"signed, another pinned", 4435, false, VIDOZE_TLS_REFUSED_PIN_CHANGED},
      {"self-signed, checks off", 4432, true, 0},
      {"self-signed, checks on again", 4432, false, VIDOZE_TLS_REFUSED_UNTRUSTED},
      {"trusted again", 4431, false, 0},
  };
  const char* const nowhere[] = {"libkel-no-such-ssl.so.9", nullptr};
  void* library = nullptr;
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.what);
    if (s.insecure) {
      setenv("VIDOZE_TLS_INSECURE", "1", 1);
    } else {
      unsetenv("VIDOZE_TLS_INSECURE");
    }
    int rc = Init(s.port);
    VIDOZE_TLS_REFUSAL refusal;
    memset(&refusal, 0, sizeof(refusal));
    int told = vidozeGetTlsRefusal(&refusal);
    if (s.refused == 0) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(0, told);
    } else {
      EXPECT_NE(0, rc);
      EXPECT_EQ(1, told);
      EXPECT_EQ(s.refused, refusal.reason);
      EXPECT_EQ(s.port, refusal.port);
    }
    vidoze_private::ForgetSession();
    ASSERT_NE(nullptr, pSSLLib);
    if (library == nullptr) {
      library = pSSLLib;
      SSLLibrarySetNames(nowhere);
    }
    EXPECT_EQ(library, pSSLLib);
  }
  // Every handshake was a full one: no card was offered a session, not
  // even one it had given itself.
  for (const ht::WebCard* card : {&trusted, &pinned, &selfSigned}) {
    ASSERT_FALSE(card->Requests().empty());
    for (const std::string& request : card->Requests()) {
      EXPECT_EQ("false", ht::JsonField(request, "resumed")) << request;
    }
  }
}

}  // namespace
