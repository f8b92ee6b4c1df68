/*
 * Checks the parts of the storage REST client that work without a server. Error values go through
 * toStorageErr, which turns the text of a remote failure back into a local error value. Drive
 * paths go through storageRESTDrivePath, which gives the URL path they are served under. The
 * client options are built once with TLS off and once with it on, from the global tlsEnabled and
 * rootCAPool that the last test sets and puts back.
 */
#include "cmd/storage/storage_rest_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/http/handler.h"
#include "cmd/auth/node_auth.h"
#include "cmd/endpoint/endpoint_net.h"
#include "cmd/rest/client.h"
#include "cmd/rest/codec.h"
#include "cmd/rest/wire_errors.h"
#include "cmd/util/server_values.h"

namespace vorex {
namespace {

TEST(ToStorageErr, MapsTextsBackToTheirValues) {
    EXPECT_FALSE(toStorageErr(Error()));
    // Every fixed value of the wire table: the drive errors but the offline
    // ones, the stream ends and the node-authentication errors.
    const auto& values = rest::wireErrors().Fixed();
    // Pins the size of the table, so a fixed value added or removed fails here until the number is
    // changed with it.
    EXPECT_EQ(values.size(), 26u);
    for (const Error& must : {io::ErrEOF, io::ErrUnexpectedEOF, errFileNotFound, errCrossDeviceRename,
                              errAuthenticationFailed, errServerTimeMismatch}) {
        EXPECT_NE(std::find(values.begin(), values.end(), must), values.end()) << must.Message();
    }
    for (const Error& offline : offlineDiskErrors) {
        EXPECT_EQ(std::find(values.begin(), values.end(), offline), values.end()) << offline.Message();
    }
    for (const Error& v : values) {
        SCOPED_TRACE(v.Message());
        // As a 403 text and as an error inside a reply record.
        EXPECT_EQ(toStorageErr(Error::New(v.Message())), v);
        EXPECT_EQ(toStorageErr(rest::RemoteError("error", v.Message())), v);
    }
}

TEST(ToStorageErr, OfflineAndOtherTextsStayPlain) {
    // The offline errors are not mapped: a remote faulty disk is the remote's business.
    for (const char* text : {"disk is faulty", "remote disk is faulty", "disk not found", "JWT token missing",
                             "file not found ", "File not found"}) {
        SCOPED_TRACE(text);
        Error plain = Error::New(text);
        // Matching is on the exact text: one trailing space or a capital F is enough to leave the
        // error as it came.
        Error got = toStorageErr(plain);
        EXPECT_EQ(got, plain);
    }
    // A failed connection and a stale instance-id both read as a missing drive.
    EXPECT_EQ(toStorageErr(rest::NetworkError(Error::New("connection refused"))), errDiskNotFound);
    EXPECT_EQ(toStorageErr(Error::New(rest::errInstanceIDMismatch.Message())), errDiskNotFound);
}

TEST(ToStorageErr, BitrotTextsBecomeHashMismatchErrors) {
    struct Case {
        std::string text, expected, computed;
    };
    // The comma after the expected hash is optional and is not part of it. A text cut short still
    // gives a HashMismatchError, with the absent hashes left empty.
    const Case cases[] = {
        {"Bitrot verification mismatch - expected ab12, received cd34", "ab12", "cd34"},
        {"Bitrot verification mismatch - expected ab12 received cd34", "ab12", "cd34"},
        {"Bitrot verification mismatch - expected ab12,", "ab12", ""},
        {"Bitrot verification mismatch", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Error got = toStorageErr(Error::New(c.text));
        const auto* hm = got.As<HashMismatchError>();
        ASSERT_NE(hm, nullptr);
        EXPECT_EQ(hm->Expected, c.expected);
        EXPECT_EQ(hm->Computed, c.computed);
    }
    // One that arrived inside a record with its kind is kept as it is.
    Error kept = HashMismatchError("aa", "bb");
    EXPECT_EQ(toStorageErr(kept), kept);
}

TEST(StorageRESTPaths, DrivePathIsCleaned) {
    EXPECT_EQ(storageRESTDrivePath("/mnt/disk1"), "/vorex/storage/v7/mnt/disk1");
    EXPECT_EQ(storageRESTDrivePath("/mnt//disk1/"), "/vorex/storage/v7/mnt/disk1");
    EXPECT_EQ(storageRESTDrivePath("/mnt/./x/../disk1"), "/vorex/storage/v7/mnt/disk1");
    // The ".." steps are resolved before the prefix is joined, so they cannot climb out of it.
    EXPECT_EQ(storageRESTDrivePath("/../../etc"), "/vorex/storage/v7/etc");
    EXPECT_EQ(storageRESTDrivePath(""), "/vorex/storage/v7");
}

TEST(StorageRESTClientOptions, ServerOptionsFollowTheServersTLS) {
    const OwnerCredentials owner{"minimal", "minimal-secret"};
    auto plain = newStorageRESTClientOptions([&] { return owner; });
    EXPECT_FALSE(plain.tls);
    http::Request probe;
    probe.Header.Set("Authorization", "Bearer " + plain.newAuthToken());
    probe.Header.Set("X-Vorex-Time", FormatRFC3339(UTCNow()));
    // The result is an Error, so false means the request was accepted.
    EXPECT_FALSE(storageServerRequestValidate(probe, owner, UTCNow()));

    const bool was = tlsEnabled;
    const std::string roots = rootCAPool.Get();
    tlsEnabled = true;
    rootCAPool.Store("-----BEGIN CERTIFICATE-----\nroots\n");
    auto secure = newStorageRESTClientOptions([&] { return owner; });
    // Put back before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would run with TLS on.
    tlsEnabled = was;
    rootCAPool.Store(roots);
    ASSERT_TRUE(secure.tls);
    EXPECT_EQ(secure.tls->RootCAsPEM, "-----BEGIN CERTIFICATE-----\nroots\n");
}

}  // namespace
}  // namespace vorex
