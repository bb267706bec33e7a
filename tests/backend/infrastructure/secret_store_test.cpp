/*
 * Runs SecretStore against a key file in a temporary directory that belongs to the running test,
 * so each test starts without a key. protect creates the key when it is missing and returns marked
 * text; unprotect passes unmarked text through and yields nullopt for marked text it can't open.
 * Several stores on one path show what depends on the file and not on the object.
 */
#include "quelzo/infrastructure/secret_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quelzo::infrastructure {
namespace {
namespace fs = std::filesystem;

class SecretStoreTest : public ::testing::Test {
 protected:
  fs::path key_file() const { return dir_.path() / SECRET_KEY_FILE_NAME; }
  support::TempDir dir_;
};

TEST_F(SecretStoreTest, ProtectsUnderAPrivateKeyCreatedAtFirstUse) {
  SecretStore store(key_file());
  EXPECT_EQ(store.unprotect("clear-token-of-an-earlier-version"), "clear-token-of-an-earlier-version");
  EXPECT_FALSE(fs::exists(key_file())) << "reading a clear value needs no key";

  const std::string token = "refresh-token-\xc3\xa9-'\";--";
  const std::string stored = store.protect(token);
  EXPECT_TRUE(stored.starts_with("enc:v1:"));
  EXPECT_EQ(stored.find("refresh-token"), std::string::npos);
  EXPECT_TRUE(SecretStore::is_protected(stored));
  EXPECT_EQ(store.unprotect(stored), token);
  EXPECT_NE(store.protect(token), stored) << "a fresh nonce every time";
  EXPECT_EQ(store.unprotect(store.protect("")), "");

  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);

  SecretStore reopened(key_file());
  EXPECT_EQ(reopened.unprotect(stored), token) << "the key file is reused, not replaced";
}

TEST_F(SecretStoreTest, AProtectedValueThatDoesNotOpenReadsAsAbsent) {
  SecretStore store(key_file());
  const std::string stored = store.protect("token");
  std::string flipped = stored;
  // Swaps in a character that surely differs: 'A' becomes 'B', anything else becomes 'A'.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  support::TempDir other_dir;
  SecretStore other(other_dir.path() / SECRET_KEY_FILE_NAME);
  for (const auto& [store_used, value] : std::vector<std::pair<SecretStore*, std::string>>{
           {&store, flipped}, {&store, "enc:v1:"}, {&store, "enc:v1:not base64!"}, {&other, stored}})
    EXPECT_EQ(store_used->unprotect(value), std::nullopt) << value;
}

TEST_F(SecretStoreTest, RefusesAKeyFileOfTheWrongSizeAndTightensALooseOne) {
  std::ofstream(key_file()) << "short";
  SecretStore store(key_file());
  // The five-byte file is refused when the key is needed, not when the store is constructed.
  EXPECT_THROW(store.protect("token"), std::runtime_error);

  fs::remove(key_file());
  { SecretStore creator(key_file()); creator.protect("x"); }
  // This is 0444, which also lacks owner write; protect has to bring it back to 0600.
  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  SecretStore loose(key_file());
  loose.protect("token");
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quelzo::infrastructure
