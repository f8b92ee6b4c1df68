// An upload that stays in progress for as long as a test wants: its body
// hands out the first bytes, then waits at a gate until released. The test
// waits for the upload to reach the gate (the event itself, no timing), does
// what it wants to see done meanwhile, then releases it and collects the
// upload's result.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/sync.h"
#include "cmd/objectlayer/object_api_utils.h"
#include "cmd/objectlayer/object_layer.h"
#include "pkg/hash/reader.h"

namespace vorex::testing {

class gatedBody final : public io::Reader {
public:
    gatedBody(std::string data, size_t head) : data_(std::move(data)), head_(std::min(head, data_.size())) {}
    io::ReadResult Read(std::span<uint8_t> p) override {
        if (off_ >= head_ && !released.IsClosed()) {
            atGate.Close();
            released.Wait();
        }
        const size_t end = released.IsClosed() ? data_.size() : head_;
        if (off_ >= end) return {0, io::ErrEOF};
        const size_t n = std::min(p.size(), end - off_);
        std::memcpy(p.data(), data_.data() + off_, n);
        off_ += n;
        return {n, {}};
    }
    Signal atGate;    // the upload has read every byte before the gate
    Signal released;  // the rest may be read

private:
    const std::string data_;
    const size_t head_;
    size_t off_ = 0;  // the upload's thread only
};

class GatedUpload {
public:
    GatedUpload(ObjectLayer& obj, std::string bucket, std::string object, std::string data, size_t head)
        : body_(data, head) {
        const int64_t size = int64_t(data.size());
        thread_ = std::thread([this, &obj, bucket = std::move(bucket), object = std::move(object), size] {
            auto hr = hash::NewReader(body_, size, "", "", size, true);
            if (!hr.ok()) {
                result_ = hr.err();
                body_.atGate.Close();
                return;
            }
            auto pr = NewPutObjReader(std::shared_ptr<hash::Reader>(std::move(*hr)));
            result_ = obj.PutObject(Context::Background(), bucket, object, *pr, ObjectOptions{});
            body_.atGate.Close();  // an upload that failed before its gate
        });
    }
    ~GatedUpload() {
        body_.released.Close();
        if (thread_.joinable()) thread_.join();
    }
    GatedUpload(const GatedUpload&) = delete;
    GatedUpload& operator=(const GatedUpload&) = delete;

    // Returns once the upload waits at the gate (or has ended).
    void WaitAtGate() { body_.atGate.Wait(); }
    // Lets the body end and returns the upload's result.
    Result<ObjectInfo> Finish() {
        body_.released.Close();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    gatedBody body_;
    Result<ObjectInfo> result_ = Error::New("not finished");
    std::thread thread_;
};

}  // namespace vorex::testing
