// A loopback HTTP double of an Elasticsearch server, for contract tests of
// the Elasticsearch target: it serves the calls the target makes (the
// server's root, an index's existence and creation, a document's existence,
// replacement, deletion, and documents with an id of the server's choice),
// keeps the documents, records every call, and notes each call outside that
// contract: an unknown method or path, a document id that is not one
// percent-encoded path element, a document body that is not JSON with a
// single "Records" array of one record, or a body without the JSON type.
// It can be stopped and started again on the same address.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"

namespace vorex::target::testing {

class ElasticsearchDouble {
public:
    struct Call {
        std::string method, path, body;
    };

    // On a free loopback port, or on `addr`; check Started().
    explicit ElasticsearchDouble(std::string addr = "127.0.0.1:0") : addr_(std::move(addr)) { Start(); }
    ~ElasticsearchDouble() { Stop(); }
    ElasticsearchDouble(const ElasticsearchDouble&) = delete;
    ElasticsearchDouble& operator=(const ElasticsearchDouble&) = delete;

    bool Start() {
        http::ServerOptions o;
        o.Handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
        auto s = http::SimpleServer::Start(addr_, std::move(o));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.err().Message());
        if (!s.ok()) return false;
        server_ = std::move(*s);
        addr_ = server_->Addr();
        return true;
    }
    void Stop() {
        if (server_) server_->Close();
        server_.reset();
    }

    const std::string& Addr() const { return addr_; }
    std::string URL() const { return "http://" + addr_; }

    // What the next index creation answers.
    void SetAcknowledge(bool ack) {
        std::lock_guard<std::mutex> l(mu_);
        acknowledge_ = ack;
    }
    // Every document call answers `status` (0: served as usual).
    void SetDocumentStatus(int status) {
        std::lock_guard<std::mutex> l(mu_);
        documentStatus_ = status;
    }
    void AddIndex(const std::string& index) {
        std::lock_guard<std::mutex> l(mu_);
        indices_[index];
    }

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> l(mu_);
        return calls_;
    }
    // The calls that touched documents (paths below an index).
    std::vector<Call> DocumentCalls() {
        std::vector<Call> out;
        for (auto& c : Calls()) {
            if (std::count(c.path.begin(), c.path.end(), '/') >= 2) out.push_back(c);
        }
        return out;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> l(mu_);
        calls_.clear();
    }
    // Id (decoded) to body of the documents of `index`.
    std::map<std::string, std::string> Docs(const std::string& index) {
        std::lock_guard<std::mutex> l(mu_);
        auto it = indices_.find(index);
        return it == indices_.end() ? std::map<std::string, std::string>{} : it->second;
    }
    bool HasIndex(const std::string& index) {
        std::lock_guard<std::mutex> l(mu_);
        return indices_.count(index) > 0;
    }
    std::vector<std::string> Violations() {
        std::lock_guard<std::mutex> l(mu_);
        return violations_;
    }

private:
    void serve(http::ResponseWriter& w, http::Request& r) {
        auto read = io::ReadAll(*r.Body);
        std::string body = read.ok() ? std::string(read->begin(), read->end()) : "";
        std::string path = r.RequestURI.substr(0, r.RequestURI.find('?'));
        std::lock_guard<std::mutex> l(mu_);
        calls_.push_back({r.Method, path, body});
        auto [status, answer] = route(r, path, body);
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        if (r.Method != "HEAD" && !answer.empty()) (void)w.WriteString(answer);
    }

    std::pair<int, std::string> refuse(const std::string& why) {
        violations_.push_back(why);
        return {400, R"({"error":"outside the contract"})"};
    }

    // A document body as the target writes it.
    bool documentBody(const http::Request& r, const std::string& body) {
        if (r.Header.Get("Content-Type") != "application/json") return false;
        auto j = nlohmann::json::parse(body, nullptr, false);
        return j.is_object() && j.size() == 1 && j.contains("Records") && j["Records"].is_array() &&
               j["Records"].size() == 1 && j["Records"][0].is_object();
    }

    std::pair<int, std::string> route(const http::Request& r, const std::string& path,
                                      const std::string& body) {
        const std::string& m = r.Method;
        if (path == "/") {
            if (m == "HEAD" || m == "GET") return {200, R"({"tagline":"double"})"};
            return refuse(m + " /");
        }
        std::vector<std::string> parts = Split(path.substr(1), "/");
        auto index = PathUnescape(parts[0]);
        if (!index.ok() || index->empty()) return refuse("index element " + path);
        if (parts.size() == 1) {
            bool there = indices_.count(*index) > 0;
            if (m == "HEAD") return {there ? 200 : 404, ""};
            if (m == "PUT" && body.empty()) {
                if (there) return {400, R"({"error":"resource_already_exists_exception"})"};
                if (!acknowledge_) return {200, R"({"acknowledged":false})"};
                indices_[*index];
                return {200, R"({"acknowledged":true,"shards_acknowledged":true,"index":")" + *index + "\"}"};
            }
            return refuse(m + " " + path);
        }
        if (parts[1] != "event") return refuse("document type in " + path);
        if (documentStatus_ != 0) return {documentStatus_, R"({"error":"injected"})"};
        auto docs = indices_.find(*index);
        if (docs == indices_.end()) return {404, R"({"error":"index_not_found_exception"})"};
        if (parts.size() == 2) {
            if (m != "POST") return refuse(m + " " + path);
            if (!documentBody(r, body)) return refuse("document body of " + m + " " + path);
            std::string id = "auto-" + std::to_string(++autoID_);
            docs->second[id] = body;
            return {201, R"({"_id":")" + id + R"(","result":"created"})"};
        }
        if (parts.size() != 3) return refuse("document id is not one path element: " + path);
        auto id = PathUnescape(parts[2]);
        if (!id.ok() || id->empty()) return refuse("document id element " + path);
        bool there = docs->second.count(*id) > 0;
        if (m == "HEAD") return {there ? 200 : 404, ""};
        if (m == "DELETE") {
            if (!there) return {404, R"({"result":"not_found"})"};
            docs->second.erase(*id);
            return {200, R"({"result":"deleted"})"};
        }
        if (m == "PUT") {
            if (!documentBody(r, body)) return refuse("document body of " + m + " " + path);
            docs->second[*id] = body;
            return {there ? 200 : 201, there ? R"({"result":"updated"})" : R"({"result":"created"})"};
        }
        return refuse(m + " " + path);
    }

    std::string addr_;
    std::unique_ptr<http::SimpleServer> server_;
    std::mutex mu_;
    bool acknowledge_ = true;                                            // guarded by mu_
    std::map<std::string, std::map<std::string, std::string>> indices_;  // guarded by mu_
    std::vector<Call> calls_;                                            // guarded by mu_
    std::vector<std::string> violations_;                                // guarded by mu_
    int autoID_ = 0;                                                     // guarded by mu_
    int documentStatus_ = 0;                                             // guarded by mu_
};

}  // namespace vorex::target::testing
