#include "ssh/public_key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ssh/openssh_tools.hpp"
#include "support/temp_dir.hpp"

namespace brivex::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using test::fields_of;
using test::str;
using test::TempDir;
using test::u32;
using test::u64;

PublicKey parse_file(const fs::path& pub) {
  const auto line = test::read_public_key_line(pub);
  auto key = PublicKey::from_openssh(line.algorithm, line.base64);
  if (!key) throw std::runtime_error(pub.string() + ": " + key.error());
  return std::move(key).value();
}

TEST(PublicKeyTest, ReadsEveryTypeSshKeygenMakes) {
  struct Case {
    const char* type;
    const char* bits;
    const char* algorithm;
  };
  const std::vector<Case> cases = {
      {"ed25519", "", "ssh-ed25519"},          {"rsa", "", "ssh-rsa"},
      {"ecdsa", "256", "ecdsa-sha2-nistp256"}, {"ecdsa", "384", "ecdsa-sha2-nistp384"},
      {"ecdsa", "521", "ecdsa-sha2-nistp521"}, {"dsa", "", "ssh-dss"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    const fs::path key_file = dir / (std::string{c.algorithm} + "_key");
    test::make_key(key_file, c.type, "someone@example", c.bits);
    const fs::path pub = key_file.string() + ".pub";
    const auto line = test::read_public_key_line(pub);
    ASSERT_EQ(line.algorithm, c.algorithm);

    auto key = PublicKey::from_openssh(line.algorithm, line.base64);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->algorithm(), c.algorithm);
    EXPECT_EQ(key->base64(), line.base64);
    EXPECT_EQ(key->fingerprint(), test::keygen_fingerprint(pub));
    EXPECT_EQ(key->fingerprint().size(), 50U);
    EXPECT_FALSE(key->is_certificate());
    EXPECT_EQ(key->is_rsa(), std::string_view{c.algorithm} == "ssh-rsa");
    EXPECT_EQ(key->plain(), *key);
    EXPECT_EQ(key->plain().algorithm(), c.algorithm);

    auto again = PublicKey::from_blob(key->blob());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *key);
  }
}

TEST(PublicKeyTest, CertificateCarriesItsPlainKey) {
  struct Case {
    const char* type;
    const char* bits;
    const char* ca_type;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"rsa", "", "rsa", {"-n", "user"}},
      {"ed25519",
       "",
       "ecdsa",
       {"-n", "alice,bob", "-V", "+1d", "-O", "force-command=/bin/true", "-O",
        "source-address=127.0.0.1/32", "-O", "no-pty"}},
      {"ecdsa", "384", "ed25519", {"-h", "-n", "host.example,10.0.0.1"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.type} + c.bits + " signed by " + c.ca_type);
    const std::string name = std::string{c.type} + c.bits;
    const fs::path key_file = test::make_key(dir / name, c.type, "user key", c.bits);
    const fs::path ca = test::make_key(dir / (name + "_ca"), c.ca_type, "ca");
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-s", ca.string(), "-I", "key id"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(key_file.string() + ".pub");
    test::run_program_ok(argv);

    const PublicKey plain = parse_file(key_file.string() + ".pub");
    const fs::path cert_pub = key_file.string() + "-cert.pub";
    const auto line = test::read_public_key_line(cert_pub);
    auto cert = PublicKey::from_openssh(line.algorithm, line.base64);
    ASSERT_TRUE(cert) << cert.error();
    EXPECT_EQ(cert->algorithm(), plain.algorithm() + "-cert-v01@openssh.com");
    EXPECT_TRUE(cert->is_certificate());
    EXPECT_EQ(cert->is_rsa(), plain.is_rsa());
    EXPECT_EQ(cert->base64(), line.base64);
    EXPECT_NE(*cert, plain);

    const PublicKey rebuilt = cert->plain();
    EXPECT_EQ(rebuilt, plain);
    EXPECT_EQ(rebuilt.algorithm(), plain.algorithm());
    EXPECT_FALSE(rebuilt.is_certificate());
    // OpenSSH fingerprints a certificate by the key it certifies.
    EXPECT_EQ(rebuilt.fingerprint(), test::keygen_fingerprint(cert_pub));
  }
}

// Security keys cannot be made here without a token, but their public halves can be: the
// key material of ordinary keys plus an application string. ssh-keygen reads them and
// certifies them like any other key.
TEST(PublicKeyTest, ReadsSecurityKeysAndTheirCertificates) {
  TempDir dir;
  const auto ed =
      fields_of(parse_file(test::make_key(dir / "ed", "ed25519", "").string() + ".pub").blob());
  const auto ec = fields_of(
      parse_file(test::make_key(dir / "ec", "ecdsa", "", "256").string() + ".pub").blob());
  ASSERT_EQ(ed.size(), 2U);
  ASSERT_EQ(ec.size(), 3U);
  const fs::path ca = test::make_key(dir / "ca", "ed25519", "ca");

  struct Case {
    std::string algorithm;
    std::string blob;
  };
  const std::vector<Case> cases = {
      {"sk-ssh-ed25519@openssh.com", str("sk-ssh-ed25519@openssh.com") + str(ed[1]) + str("ssh:")},
      {"sk-ecdsa-sha2-nistp256@openssh.com",
       str("sk-ecdsa-sha2-nistp256@openssh.com") + str(ec[1]) + str(ec[2]) + str("ssh:work")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto key = PublicKey::from_blob(c.blob);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->algorithm(), c.algorithm);
    EXPECT_FALSE(key->is_certificate());

    const fs::path pub = dir / (c.algorithm.substr(0, 6) + ".pub");
    test::write_text(pub, c.algorithm + " " + key->base64() + " token\n");
    EXPECT_EQ(key->fingerprint(), test::keygen_fingerprint(pub));

    test::run_program_ok(
        {"ssh-keygen", "-q", "-s", ca.string(), "-I", "id", "-n", "u", pub.string()});
    const fs::path cert_pub = dir / (c.algorithm.substr(0, 6) + "-cert.pub");
    auto cert = PublicKey::from_blob(parse_file(cert_pub).blob());
    ASSERT_TRUE(cert) << cert.error();
    EXPECT_TRUE(cert->is_certificate());
    EXPECT_EQ(cert->plain(), *key);
  }
}

// Hand-built blobs, each differing from a well-formed one in a single fault.
struct Blobs {
  std::string pk = std::string(32, '\x11');
  std::string point = "\x04" + std::string(64, '\x22');
  std::string ed = str("ssh-ed25519") + str(pk);
  std::string ecdsa = str("ecdsa-sha2-nistp256") + str("nistp256") + str(point);
  std::string modulus = std::string("\x00\xc3", 2) + std::string(255, '\x5a');
  std::string rsa = str("ssh-rsa") + str("\x01\x00\x01"sv) + str(modulus);
  std::string dss = str("ssh-dss") + str("\x7f\x01") + str("\x11") + str("\x02") + str("\x03");
  std::string sk = str("sk-ssh-ed25519@openssh.com") + str(pk) + str("ssh:");

  std::string cert_head =
      str("ssh-ed25519-cert-v01@openssh.com") + str(std::string(32, 'n')) + str(pk) + u64(7);
  std::string cert_tail_after_type = str("key id") + str(str("alice") + str("bob")) + u64(0) +
                                     u64(~0ULL) +
                                     str(str("force-command") + str(str("/bin/true"))) +
                                     str(str("permit-pty") + str("")) + str("");
  std::string signature = str("ssh-ed25519") + str(std::string(64, 's'));
  std::string cert_with(std::uint32_t type, std::string_view signer) const {
    return cert_head + u32(type) + cert_tail_after_type + str(signer) + str(signature);
  }
  std::string cert = cert_with(1, ed);
};

TEST(PublicKeyTest, WellFormedHandBuiltBlobsParse) {
  const Blobs b;
  for (const std::string* blob : {&b.ed, &b.ecdsa, &b.rsa, &b.dss, &b.sk, &b.cert}) {
    auto key = PublicKey::from_blob(*blob);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->blob(), *blob);
  }
  auto cert = PublicKey::from_blob(b.cert);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->plain().blob(), b.ed);
  EXPECT_EQ(PublicKey::from_blob(b.cert_with(2, b.rsa))->plain().blob(), b.ed);
}

TEST(PublicKeyTest, RefusesMalformedBlobs) {
  const Blobs b;
  struct Case {
    const char* what;
    std::string blob;
    const char* fault;  // a piece of the explanation, to show the right fault was found
  };
  const std::vector<Case> cases = {
      {"empty", "", "truncated key type"},
      {"length prefix cut", b.ed.substr(0, 3), "truncated key type"},
      {"type name longer than the blob", u32(100) + "ssh-ed25519", "truncated key type"},
      {"key cut short", b.ed.substr(0, b.ed.size() - 1), "truncated Ed25519"},
      {"trailing byte", b.ed + '\0', "after the key"},
      {"Ed25519 key of 31 bytes", str("ssh-ed25519") + str(b.pk.substr(1)), "32 bytes"},
      {"unknown type", str("ssh-foo") + str(b.pk), "unknown key type"},
      {"type name in capitals", str("SSH-ED25519") + str(b.pk), "unknown key type"},
      {"signature algorithm as key type", str("rsa-sha2-256") + b.rsa.substr(11),
       "unknown key type"},
      {"curve of another algorithm",
       str("ecdsa-sha2-nistp256") + str("nistp384") + str("\x04" + std::string(96, 'x')),
       "does not match"},
      {"point of another curve's size",
       str("ecdsa-sha2-nistp256") + str("nistp256") + str("\x04" + std::string(96, 'x')),
       "uncompressed"},
      {"compressed point",
       str("ecdsa-sha2-nistp256") + str("nistp256") + str("\x02" + std::string(32, 'x')),
       "uncompressed"},
      {"point without its 0x04",
       str("ecdsa-sha2-nistp256") + str("nistp256") + str("\x05" + std::string(64, 'x')),
       "uncompressed"},
      {"nistp521 point one byte short",
       str("ecdsa-sha2-nistp521") + str("nistp521") + str("\x04" + std::string(131, 'x')),
       "uncompressed"},
      {"ECDSA without point", str("ecdsa-sha2-nistp256") + str("nistp256"), "truncated ECDSA"},
      {"negative modulus", str("ssh-rsa") + str("\x01\x00\x01"sv) + str(b.modulus.substr(1)),
       "negative"},
      {"modulus with a superfluous zero",
       str("ssh-rsa") + str("\x01\x00\x01"sv) + str(std::string("\x00\x43", 2)), "superfluous"},
      {"zero exponent", str("ssh-rsa") + str("") + str(b.modulus), "zero"},
      {"modulus above 16384 bits",
       str("ssh-rsa") + str("\x01\x00\x01"sv) + str(std::string(2049, '\x41')), "too large"},
      {"DSA without y", str("ssh-dss") + str("\x7f\x01") + str("\x11") + str("\x02"),
       "truncated DSA y"},
      {"security key without application", str("sk-ssh-ed25519@openssh.com") + str(b.pk),
       "application"},
      {"certificate cut after the nonce",
       str("ssh-ed25519-cert-v01@openssh.com") + str(std::string(32, 'n')), "truncated Ed25519"},
      {"certificate without signature", b.cert.substr(0, b.cert.size() - b.signature.size() - 4),
       "truncated certificate signature"},
      {"certificate of type 3", b.cert_with(3, b.ed), "neither user nor host"},
      {"certificate signed by a certificate", b.cert_with(1, b.cert), "signed by a certificate"},
      {"certificate signed by a malformed key", b.cert_with(1, b.ed + 'x'), "signature key"},
      {"certificate principals not a list",
       b.cert_head + u32(1) + str("id") +
           str("\x00\x00\x00\x09"
               "abc"sv),
       "principals"},
      {"certificate with a trailing byte", b.cert + 'x', "after the key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = PublicKey::from_blob(c.blob);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find(c.fault), std::string::npos) << key.error();
  }
}

TEST(PublicKeyTest, OpenSshTextIsStrict) {
  const Blobs b;
  const std::string ed = PublicKey::from_blob(b.ed)->base64();
  const std::string rsa = PublicKey::from_blob(b.rsa)->base64();
  const std::string cert = PublicKey::from_blob(b.cert)->base64();
  const std::string ecdsa = PublicKey::from_blob(b.ecdsa)->base64();  // 104 bytes: one "="
  ASSERT_EQ(ecdsa.back(), '=');
  ASSERT_NE(ecdsa[ecdsa.size() - 2], '=');
  ASSERT_TRUE(PublicKey::from_openssh("ecdsa-sha2-nistp256", ecdsa));

  // The last character before "=" carries two unused bits, which must be zero.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string stray_bits = ecdsa;
  char& last = stray_bits[stray_bits.size() - 2];
  last = alphabet[alphabet.find(last) ^ 1];

  struct Case {
    const char* what;
    std::string algorithm;
    std::string text;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"signature algorithm in place of the key type", "rsa-sha2-256", rsa, "does not match"},
      {"another key type", "ssh-rsa", ed, "does not match"},
      {"certificate under its plain type", "ssh-ed25519", cert, "does not match"},
      {"plain key under the certificate type", "ssh-ed25519-cert-v01@openssh.com", ed,
       "does not match"},
      {"padding missing", "ecdsa-sha2-nistp256", ecdsa.substr(0, ecdsa.size() - 1), "base64"},
      {"padding doubled", "ecdsa-sha2-nistp256", ecdsa + "=", "base64"},
      {"unused bits set", "ecdsa-sha2-nistp256", stray_bits, "base64"},
      {"character outside the alphabet", "ssh-ed25519", "$" + ed.substr(1), "base64"},
      {"URL-safe alphabet", "ssh-ed25519", ed.substr(0, 4) + "-_" + ed.substr(6), "base64"},
      {"space inside", "ssh-ed25519", ed.substr(0, 8) + " " + ed.substr(8), "base64"},
      {"line feed after", "ssh-ed25519", ed + "\n", "base64"},
      {"empty", "ssh-ed25519", "", "truncated"},
      {"well-formed base64 of a malformed blob", "ssh-ed25519", "AAAA", "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = PublicKey::from_openssh(c.algorithm, c.text);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find(c.fault), std::string::npos) << key.error();
  }
}

}  // namespace
}  // namespace brivex::ssh
