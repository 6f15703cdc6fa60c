// The signed update manifest: canonical form, strict Base64, Ed25519 (RFC 8032 vectors,
// signatures made by the openssl CLI and by node's crypto), field checks, the manifest
// request and the track decision.
#include <gtest/gtest.h>

#include "common/json_limits.hpp"
#include "packs/runtime_manifest.hpp"
#include "update/update_check.hpp"
#include "update_test_util.hpp"

namespace {

using namespace dravik::update;
using nlohmann::json;
namespace fs = std::filesystem;

// Turns hex digits into bytes, two digits at a time: "af82" gives {0xaf, 0x82} and an empty string
// gives no bytes. The test i + 1 < size drops a lone last digit instead of reading past the end.
// std::stoi throws when a pair does not start with a hex digit, so a mistyped vector ends the
// test.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The copy has no bound of its own, so h must hold at most 64 digits to fit the 32-byte key. A
// shorter string leaves the rest of the key zero.
Ed25519PublicKey key_of(std::string_view h) {
  Ed25519PublicKey k{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Each vector is checked as given and then in three damaged forms: a changed signature, a changed
// message and a short signature. The first two must fail as a mismatch of well-formed input and
// the last as a length fault, so that callers can tell the two apart.
TEST(UpdateSigning, Rfc8032Vectors) {
  struct Vector {
    const char *pub, *msg, *sig;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pub);
    auto key = key_of(v.pub);
    auto msg = unhex(v.msg);
    auto sig = unhex(v.sig);
    EXPECT_TRUE(ed25519_verify(key, msg, sig).has_value());
    auto bad = sig;
    // Flips a single bit and keeps the length at 64 bytes, so the length check passes and the
    // failure has to come from the signature check itself.
    bad[10] ^= 1;
    ASSERT_FALSE(ed25519_verify(key, msg, bad).has_value());
    EXPECT_EQ(ed25519_verify(key, msg, bad).error().fault, VerifyFault::Mismatch);
    auto longer = msg;
    // One zero byte more is a different message, even for the first vector, where the message
    // grows from empty to one byte.
    longer.push_back(0);
    EXPECT_FALSE(ed25519_verify(key, longer, sig).has_value());
    // This step changes sig itself, so it has to stay last: the checks above need the full 64
    // bytes. With 63 bytes the fault must be Length, not Mismatch.
    sig.pop_back();
    EXPECT_EQ(ed25519_verify(key, msg, sig).error().fault, VerifyFault::Length);
  }
}

// Each byte string may have just one accepted spelling. In "Zg==" the g has the value 32, binary
// 100000, and its low four bits are unused and zero. In "Zh==" the h is 33, binary 100001, so a
// lax decoder would also return "f", and the strict one must refuse it. "Zm9=" fails the same way:
// 9 is 61, binary 111101, and the two unused bits are 01.
TEST(UpdateSigning, StrictBase64) {
  struct Case {
    const char* in;
    std::optional<std::string> out;  // nothing: refused
  };
  const Case cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"Zg", std::nullopt},     // unpadded
      {"Zm8", std::nullopt},    // unpadded
      {"Zh==", std::nullopt},   // unused bits set
      {"Zm9=", std::nullopt},   // unused bits set
      {"Z===", std::nullopt},   // too much padding
      {"Zg=A", std::nullopt},   // padding inside
      {"Zm 9v", std::nullopt},  // white space inside
      {"Zm-_", std::nullopt},   // URL alphabet
      {"Zg==Zg==", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64_decode_strict(c.in);
    // Comparing has_value on both sides stops the test on a wrong accept or refusal. After it, a
    // decoded r implies that c.out holds a string, so the dereference on the next line is valid.
    ASSERT_EQ(r.has_value(), c.out.has_value()) << (r ? "" : r.error());
    if (r) EXPECT_EQ(std::string(r->begin(), r->end()), *c.out);
  }
}

// Pins the exact bytes that signatures are made over; if the output for some input changes,
// signatures over such documents no longer verify. Keys are sorted by bytes at each depth, white
// space goes, the last of two equal keys wins, and only the escapes JSON needs remain, so "\/"
// becomes "/" and U+007F is written raw.
TEST(UpdateSigning, CanonicalJsonGolden) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The number rows keep integer and floating types apart: 1e3 is read as a double and written
  // 1000.0, while 1000 stays 1000. Integers are exact from -9223372036854775808 to
  // 18446744073709551615; one step beyond either end they turn into doubles and lose digits.
  const Case cases[] = {
      {R"( { "b" : 1 ,"a":[ 1, 2 ] } )", R"({"a":[1,2],"b":1})"},
      {R"({"ab":1,"a":2,"":3})", R"({"":3,"a":2,"ab":1})"},
      // U+FF61 (EF BD A1) sorts before U+1F600 (F0 9F 98 80) by UTF-8 bytes, after it by UTF-16 units.
      {R"({"\ud83d\ude00":2,"\uff61":1})", "{\"\xef\xbd\xa1\":1,\"\xf0\x9f\x98\x80\":2}"},
      {R"({"Z":1,"a":2,"\u00e9":3})", "{\"Z\":1,\"a\":2,\"\xc3\xa9\":3}"},
      {R"(["\u0001\u000b\b\t\n\f\r\"\\\/\u001f\u007f"])", R"(["\u0001\u000b\b\t\n\f\r\"\\/\u001f)"
                                                          "\x7f\"]"},
      {R"({"z":{"y":[3,{"b":true,"a":null}],"x":false}})", R"({"z":{"x":false,"y":[3,{"a":null,"b":true}]}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[9223372036854775807,-9223372036854775808,18446744073709551615]"},
      {"[18446744073709551616,-9223372036854775809]", "[1.8446744073709552e+19,-9.223372036854776e+18]"},
      {"[1e3,1000,1.5,0.1,-0.0,1E-7,2.50]", "[1000.0,1000,1.5,0.1,-0.0,1e-07,2.5]"},
      {"[{},[],\"\"]", R"([{},[],""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Uses the project's bounded parser rather than json::parse, because the expected text depends
    // on how the parser types numbers and treats repeated keys, as well as on the writer.
    auto v = dravik::rt::parse_json_bounded(c.in);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(canonical_json(*v), c.out);
  }
}

// Letters, digits and "-._~" stay as they are; other bytes become % and two upper-case hex digits,
// byte by byte, so the two UTF-8 bytes of é give "%C3%A9". The URL is built by cutting a trailing
// "/api/releases/files" or trailing slashes off the base and adding the manifest path.
TEST(UpdateSigning, PercentEncodingAndManifestUrl) {
  EXPECT_EQ(percent_encode("a b"), "a%20b");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_encode("Az09-._~/?&="), "Az09-._~%2F%3F%26%3D");
  UpdateCheckRequest r;
  r.channel = "beta 1";
  r.shell_version = "2.0.54";
  r.base_url = "https://h.example/api/releases/files";
  EXPECT_EQ(update_manifest_url(r, "ab"),
            "https://h.example/api/releases/runtime?channel=beta%201&shellVersion=2.0.54&current=ab");
  r.base_url = "https://h.example/packs///";
  // An empty current build still leaves "current=" in the query, so the set of parameters does not
  // depend on whether a runtime is installed.
  EXPECT_EQ(update_manifest_url(r, ""),
            "https://h.example/packs/api/releases/runtime?channel=beta%201&shellVersion=2.0.54&current=");
  r.base_url = "/api/releases/files";  // 19 bytes: the suffix goes, nothing is left
  EXPECT_EQ(update_manifest_url(r, ""), "/api/releases/runtime?channel=beta%201&shellVersion=2.0.54&current=");
}

TEST(UpdateSigning, BuiltInKeyAndFingerprintComeFromTheBuild) {
  fs::path doc = rtest::build_dir() / "update-keys" / "shell-fingerprint.json";
  std::string text = rtest::slurp(doc);
  // This must stop the test when the file is missing or empty, since back() on an empty string is
  // undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(shell_fingerprint(), fingerprint_from_document(text));
  EXPECT_TRUE(dravik::packs::is_hex64(shell_fingerprint()));
  // A document with no usable fingerprint gives an empty string rather than an error: here the
  // value is too short, then 64 digits in upper case, then a body that is not an object.
  // TrackTable shows that an empty fingerprint leads to the shell track and never to a runtime
  // update.
  EXPECT_EQ(fingerprint_from_document(R"({"fingerprint":"ABC"})"), "");
  EXPECT_EQ(fingerprint_from_document("{\"fingerprint\":\"" + std::string(64, 'A') + "\"}"), "");
  EXPECT_EQ(fingerprint_from_document("[1]"), "");
  // The key can be compared only when the build left its development key pair behind; with a
  // release key there is no private file here to derive the public half from.
  if (auto dev = utest::build_dev_key()) EXPECT_EQ(builtin_public_key(), dev->pub);
}

// A manifest whose canonical form is written out by hand, signed by the openssl CLI and
// by node's crypto, then served in other spellings.
class SignedByPeers : public ::testing::Test {
 protected:
  // The member order matters: t must exist before key, whose initialiser writes a .pem file into
  // its folder.
  rtest::TempDir t;
  utest::TestKey key = utest::make_key(t.path());
  // Spelled out by hand and not made with canonical_json, so that a mistake in that function
  // cannot hide by being used on both sides. There is no "signature" member, because the signature
  // covers the document without it.
  std::string canonical = R"({"app":{"name":"app.tar.xz","sha256":")" + utest::hex_of('a') +
                          R"(","size":1000},"buildId":")" + utest::hex_of('b') +
                          R"(","channel":"stable","minShellVersion":"2.0.0","node":{"name":"node.tar.xz","sha256":")" +
                          utest::hex_of('c') +
                          R"(","size":7},"note":"caf)"
                          "\xc3\xa9"
                          R"( \u0001/","update":true,"version":"2.1.0"})";
  // The same document with its keys reordered and white space added; SIG stands for the signature.
  std::string served(std::string_view sig, std::string_view size = "1000", std::string_view version = "2.1.0") {
    // The size goes in as bare text, which lets a test write the same number as 1000, 1e3 or
    // 1000.0. Doubled braces are how fmt prints a single brace. The note spells "/" as "\/", which
    // is the same string after parsing.
    return fmt::format(
        "{{\n  \"version\" : \"{}\", \"update\":true,\t\"signature\": \"{}\",\n  \"note\":\"caf\xc3\xa9 \\u0001\\/\","
        " \"node\":{{\"size\":7,\"sha256\":\"{}\",\"name\":\"node.tar.xz\"}},\n  \"minShellVersion\":\"2.0.0\","
        " \"channel\":\"stable\", \"buildId\":\"{}\",\n  "
        "\"app\":{{\"size\":{},\"name\":\"app.tar.xz\",\"sha256\":\"{}\"}}\n}}\n",
        version, sig, utest::hex_of('c'), utest::hex_of('b'), size, utest::hex_of('a'));
  }
  // The text goes through a file, so the shell never has to quote its escapes and UTF-8 bytes.
  // With node -e there is no script path, hence argv[1] is already the first argument. The null
  // algorithm is what Ed25519 needs, as it has no separate digest.
  std::string node_signature() {
    rtest::spit(t.path() / "canonical.txt", canonical);
    return rtest::sh_out(
        "node -e \"const c=require('crypto'),f=require('fs');"
        "process.stdout.write(c.sign(null,f.readFileSync(process.argv[1]),"
        "f.readFileSync(process.argv[2])).toString('base64'))\" " +
        rtest::quote(t.path() / "canonical.txt") + " " + rtest::quote(key.private_pem));
  }
};

TEST_F(SignedByPeers, OpensslAndNodeSignaturesVerifyOverAnySpelling) {
  std::string cli = utest::sign_cli(key, canonical, t.path());
  std::string node = node_signature();
  // 64 bytes make 22 groups of three, the last one padded, and 22 * 4 is 88 characters. A failed
  // openssl call would show up here and not as a puzzling verify error.
  ASSERT_EQ(cli.size(), 88u);
  EXPECT_EQ(cli, node);  // Ed25519 is deterministic
  // The third spelling puts a newline and a tab, as JSON escapes, around the signature. The
  // verifier has to accept white space at the ends, although StrictBase64 refuses it in the
  // middle.
  for (const auto& sig : {cli, node, " \\n" + cli + "\\t "}) {  // JSON escapes: white space around it
    auto m = verify_update_manifest(served(sig), key.pub, "stable");
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version, "2.1.0");
    EXPECT_EQ(m->app->size, 1000u);
    EXPECT_EQ(m->node->name, "node.tar.xz");
  }
}

TEST_F(SignedByPeers, AnyChangeOrWrongKeyOrBadEncodingIsRefused) {
  std::string sig = utest::sign_cli(key, canonical, t.path());
  auto other = utest::make_key(t.path(), "other");
  auto raw = base64_decode_strict(sig).value();
  // Both strings are well-formed Base64 of the wrong number of bytes, so they pass the decoder and
  // must be stopped by the length check with its own message.
  std::string sig63 = rtest::base64(std::string(raw.begin(), raw.end() - 1));
  std::string sig65 = rtest::base64(std::string(raw.begin(), raw.end()) + "x");
  // The first 86 characters are the whole signature without its "==".
  std::string unpadded = sig.substr(0, 86);
  // The last symbol before "==" carries 4 unused bits: set one of them.
  std::string loose = sig;
  // 85 symbols hold 510 of the 512 bits, so symbol 86 carries two data bits and is A, Q, g or w.
  // Flipping the low bit of the character turns Q into P, g into f and w into v, with values 15,
  // 31 and 47, whose unused bits are not zero. A needs its own case, since 'A' ^ 1 is '@', which
  // is outside the alphabet and would test something else.
  loose[85] = loose[85] == 'A' ? 'B' : static_cast<char>(loose[85] ^ 1);
  std::string added = served(sig);
  // The last brace closes the outer object, so the new member lands at the top level. It has to
  // break the signature: unknown members are covered too and are not skipped.
  added.insert(added.rfind('}'), ",\"extra\":1");
  struct Case {
    std::string name, body;
    Ed25519PublicKey key;
    std::string error_prefix;
  };
  // The prefix tells which stage refused the body: decoding, then length, then the signature
  // itself. In the number rows the value is equal but the canonical text is not, as 1e3 is written
  // 1000.0 where 1000 was signed.
  const Case cases[] = {
      {"changed value", served(sig, "1000", "2.1.1"), key.pub, "清单验签失败: "},
      {"1e3 for 1000", served(sig, "1e3"), key.pub, "清单验签失败: "},
      {"1000.0 for 1000", served(sig, "1000.0"), key.pub, "清单验签失败: "},
      {"added member", added, key.pub, "清单验签失败: "},
      {"wrong key", served(sig), other.pub, "清单验签失败: "},
      {"unpadded", served(unpadded), key.pub, "签名 base64 解码失败: "},
      {"spare bits", served(loose), key.pub, "签名 base64 解码失败: "},
      {"63 bytes", served(sig63), key.pub, "签名长度不合法: signature error"},
      {"65 bytes", served(sig65), key.pub, "签名长度不合法: signature error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = verify_update_manifest(c.body, c.key, "stable");
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().starts_with(c.error_prefix)) << m.error();
  }
  // A number written 1e3 is covered as 1000.0.
  std::string as_double = canonical;
  // The searched text is exactly 11 characters long and occurs once, in the app pack; the node
  // pack has size 7.
  as_double.replace(as_double.find("\"size\":1000"), 11, "\"size\":1000.0");
  EXPECT_TRUE(verify_update_manifest(served(utest::sign_cli(key, as_double, t.path()), "1e3"), key.pub, "stable"));
  // A manifest signed for another channel.
  auto wrong_channel = verify_update_manifest(served(sig), key.pub, "beta");
  // The signature is good here, so only the comparison of the signed channel "stable" with the
  // requested "beta" can refuse it. Without that check a valid manifest of one channel could be
  // served for another.
  ASSERT_FALSE(wrong_channel);
  EXPECT_TRUE(wrong_channel.error().starts_with("清单渠道与请求不符")) << wrong_channel.error();
}

// Apart from the rows about a missing signature, the bodies are correctly signed, so a refusal
// comes from the field check under test. The messages are compared whole.
TEST(UpdateManifest, FieldChecks) {
  rtest::TempDir t;
  auto key = utest::make_key(t.path());
  json pack_a = {{"name", "app-1.tar.xz"}, {"sha256", utest::hex_of('a')}, {"size", 5}};
  // Has no size on purpose: the "full" row shows that a pack without one is accepted.
  json pack_n = {{"name", "node-1.tar.xz"}, {"sha256", utest::hex_of('c')}};
  json full = {
      {"update", true}, {"version", "2.1.0"}, {"buildId", utest::hex_of('b')}, {"app", pack_a}, {"node", pack_n}};
  // Takes base by value and returns the changed copy, so full and the packs stay intact from row
  // to row and calls can be nested.
  auto with = [&](json base, const std::string& k, json v) {
    base[k] = std::move(v);
    return base;
  };
  auto without = [&](json base, const std::string& k) {
    base.erase(k);
    return base;
  };
  struct Case {
    std::string name, body, error;  // error empty: accepted
  };
  // The packs are checked only when update is true and app is present: a buildId of "x" passes
  // once app is gone, and a null node passes when update is false. With app present, a null node
  // is refused. No row has a channel, so a manifest that names none is accepted for "stable".
  std::vector<Case> cases = {
      {"only update false", utest::signed_body({{"update", false}}, key), ""},
      {"full", utest::signed_body(full, key), ""},
      {"app missing: no checks", utest::signed_body(without(with(full, "buildId", "x"), "app"), key), ""},
      {"update false: no checks", utest::signed_body(with(with(full, "update", false), "node", nullptr), key), ""},
      {"array body", "[1,2]", "清单缺 signature（fail-closed）"},
      {"no signature", json{{"update", false}}.dump(), "清单缺 signature（fail-closed）"},
      {"null signature", json{{"update", false}, {"signature", nullptr}}.dump(), "清单缺 signature（fail-closed）"},
      {"number signature", json{{"update", false}, {"signature", 5}}.dump(), "清单缺 signature（fail-closed）"},
      {"update not bool", utest::signed_body(with(full, "update", "yes"), key), "清单 update 字段缺失"},
      {"app not object", utest::signed_body(with(full, "app", 5), key), "清单包字段不是对象"},
      {"upper-case buildId", utest::signed_body(with(full, "buildId", utest::hex_of('B')), key), "清单 buildId 不合法"},
      {"node null", utest::signed_body(with(full, "node", nullptr), key), "全量清单缺 app/node 包"},
      {"unsafe name", utest::signed_body(with(full, "app", with(pack_a, "name", "../x")), key),
       "清单运行时包字段不合法"},
      {"short digest", utest::signed_body(with(full, "node", with(pack_n, "sha256", "abc")), key),
       "清单运行时包字段不合法"},
      {"bad fingerprint", utest::signed_body(with(full, "shellFingerprint", "abc"), key),
       "清单 shellFingerprint 不合法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = verify_update_manifest(c.body, key.pub, "stable");
    if (c.error.empty()) EXPECT_TRUE(m.has_value()) << m.error();
    else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error(), c.error);
    }
  }
  // Only the prefix is compared, since the rest of the message carries the details of the parse
  // error.
  auto bad_json = verify_update_manifest("{\"update\":", key.pub, "stable");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().starts_with("清单 JSON 解析失败: ")) << bad_json.error();
  // A negative or fractional size counts as 0.
  EXPECT_EQ(manifest_pack(&pack_a).value()->size, 5u);
  json neg = with(pack_a, "size", -1);
  EXPECT_EQ(manifest_pack(&neg).value()->size, 0u);
}

// The base manifest qualifies for a runtime update, and each row changes just what it is about.
// The rows also fix the order of the rules: with the same build the answer is None, but with the
// same build and no app pack it is Shell, so missing packs are looked at before the build id.
TEST(UpdateDecision, TrackTable) {
  const std::string fp = utest::hex_of('f');
  UpdateManifest base;
  base.update = true;
  base.version = "2.1.0";
  base.buildId = utest::hex_of('b');
  base.shellFingerprint = fp;
  base.app = ManifestPack{"a", utest::hex_of('a'), 0};
  base.node = ManifestPack{"n", utest::hex_of('c'), 0};
  // Edits a copy, so a change made for one row does not leak into the next.
  auto edit = [&](auto f) {
    UpdateManifest m = base;
    f(m);
    return m;
  };
  struct Case {
    std::string name;
    UpdateManifest m;
    // Four strings in a row, in the argument order of decide_update_track; the compiler cannot
    // notice a swap, so keep both in step.
    std::string shell_version, current, fingerprint, active_version;
    UpdateTrack want;
  };
  const Case cases[] = {
      {"no update", edit([](auto& m) { m.update = false; }), "2.0.54", "", fp, "", UpdateTrack::None},
      {"older release", edit([](auto& m) {
         // The minimum of "1.0" is met by shell 2.0.54, so only the release being older than the
         // shell can give None.
         m.version = "2.0.53";
         m.minShellVersion = "1.0";
       }),
       "2.0.54", "", fp, "", UpdateTrack::None},
      {"v prefix equals", edit([](auto& m) { m.version = "v2.0.54"; }), "2.0.54", "", fp, "", UpdateTrack::Runtime},
      {"app missing", edit([](auto& m) { m.app.reset(); }), "2.0.54", "", fp, "", UpdateTrack::Shell},
      {"node missing", edit([](auto& m) { m.node.reset(); }), "2.0.54", "", fp, "", UpdateTrack::Shell},
      {"same build", base, "2.0.54", utest::hex_of('b'), fp, "", UpdateTrack::None},
      {"same build, no packs", edit([](auto& m) { m.app.reset(); }), "2.0.54", utest::hex_of('b'), fp, "",
       UpdateTrack::Shell},
      {"fingerprint differs", base, "2.0.54", "", utest::hex_of('e'), "", UpdateTrack::Shell},
      {"shell fingerprint empty", base, "2.0.54", "", "", "", UpdateTrack::Shell},
      {"manifest fingerprint empty", edit([](auto& m) { m.shellFingerprint.clear(); }), "2.0.54", "", fp, "",
       UpdateTrack::Shell},
      {"no min shell", base, "2.0.54", "", fp, "", UpdateTrack::Runtime},
      {"min shell above", edit([](auto& m) { m.minShellVersion = "2.0.55"; }), "2.0.54", "", fp, "",
       UpdateTrack::Shell},
      {"min shell equal", edit([](auto& m) { m.minShellVersion = "2.0.54"; }), "2.0.54", "", fp, "",
       UpdateTrack::Runtime},
      {"below the active runtime (replay)", base, "2.0.54", "", fp, "2.2.0", UpdateTrack::None},
      {"equal to the active runtime", base, "2.0.54", "", fp, "2.1.0", UpdateTrack::Runtime},
      {"no version: never hot", edit([](auto& m) { m.version.clear(); }), "2.0.54", "", fp, "", UpdateTrack::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_update_track(c.m, c.shell_version, c.current, c.fingerprint, c.active_version), c.want);
  }
  EXPECT_EQ(track_text(UpdateTrack::Runtime), "runtime");
  EXPECT_EQ(track_text(UpdateTrack::Shell), "shell");
  EXPECT_EQ(track_text(UpdateTrack::None), "none");
}

// The whole check against a local server, with the key and fingerprint of this build.
TEST(UpdateCheck, FetchesVerifiesAndDecides) {
  auto dev = utest::build_dev_key();
  // A signed answer needs the private half of the built-in key, which exists only in a development
  // build.
  if (!dev) GTEST_SKIP() << "built with a release key";
  rtest::TempDir t;
  fs::path rd = t.path() / "runtime";
  fs::create_directories(rd);
  rtest::HttpPeer server(t.path());
  rtest::EnvGuard env("DRAVIK_SERVER_URL", server.url());
  // Set up to reach the runtime track: the version is above the shell's, the fingerprint is this
  // build's own, and both packs are present. The empty runtime folder has no active version to
  // compare with.
  json m = {{"update", true},
            {"version", "9.0.0"},
            {"buildId", utest::hex_of('b')},
            {"shellFingerprint", shell_fingerprint()},
            {"app", {{"name", "a.tar.xz"}, {"sha256", utest::hex_of('a')}}},
            {"node", {{"name", "n.tar.xz"}, {"sha256", utest::hex_of('c')}}}};
  server.put("/api/releases/runtime", utest::signed_body(m, *dev));
  auto r = check_update_in(rd, "stable", "2.0.54");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->track, UpdateTrack::Runtime);
  auto log = server.log();
  // One check makes exactly one request; the packs are not fetched at this stage, although the
  // answer is a runtime update.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["path"].get<std::string>().starts_with(
      "/api/releases/runtime?channel=stable&shellVersion=2.0.54&current="));

  // Signed by another key: an error, which the handler turns into track "shell".
  server.put("/api/releases/runtime", utest::signed_body(m, utest::make_key(t.path(), "x")));
  // The document is the same and only the signer differs, so this shows that the check uses the
  // built-in key and returns an error instead of a track.
  auto bad = check_update_in(rd, "stable", "2.0.54");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("清单验签失败")) << bad.error();
}

}  // namespace
