// Benchmark driver of the storage client: fetches a list of objects with N threads sharing one client and prints
// one JSON line with what it moved. "crc" prints the CRC-64 of files, for servers that are told the value.
//
//   glimtide_storage_bench get --endpoint E --ca FILE --bucket B --keys FILE --threads N
//                              [--key-id ID --secret S --token T] [--output FILE]
//   glimtide_storage_bench crc FILE...
#include "Crc64.h"
#include "OssClient.h"
#include "Sdk.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int crcMain(int argc, char **argv)
{
    std::vector<char> buffer(1 << 20);
    for (int i = 2; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::cerr << "cannot read " << argv[i] << "\n";
            return 1;
        }
        std::uint64_t crc = 0;
        while (file) {
            file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            crc = oss::Crc64::update(crc, buffer.data(), static_cast<std::size_t>(file.gcount()));
        }
        std::cout << crc << " " << argv[i] << "\n";
    }
    return 0;
}

std::string jsonEscape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out;
}

int getMain(int argc, char **argv)
{
    std::map<std::string, std::string> options { { "--output", "/dev/null" }, { "--threads", "1" } };
    for (int i = 2; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];
    std::vector<std::string> keys;
    std::ifstream keyList(options["--keys"]);
    for (std::string line; std::getline(keyList, line);)
        if (!line.empty())
            keys.push_back(line);
    if (keys.empty() || options["--endpoint"].empty() || options["--bucket"].empty()) {
        std::cerr << "usage: glimtide_storage_bench get --endpoint E --ca FILE --bucket B --keys FILE --threads N\n";
        return 2;
    }

    oss::InitializeSdk();
    oss::ClientConfiguration configuration;
    configuration.caFile = options["--ca"];
    const oss::OssClient client(
        options["--endpoint"], options["--key-id"], options["--secret"], options["--token"], configuration);
    const int threads = std::max(1, std::stoi(options["--threads"]));
    const std::string output = options["--output"];

    std::atomic<std::size_t> next { 0 };
    std::atomic<long long> bytes { 0 };
    std::atomic<int> files { 0 };
    std::atomic<int> errors { 0 };
    std::mutex errorMutex;
    std::string firstError;

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < keys.size(); i = next++) {
                oss::GetObjectRequest request(options["--bucket"], keys[i]);
                request.setResponseStreamFactory(
                    [&output] { return std::make_shared<std::fstream>(output, std::ios::out | std::ios::binary); });
                const auto outcome = client.GetObject(request);
                if (outcome.isSuccess()) {
                    ++files;
                    bytes += outcome.result().contentLength();
                } else {
                    ++errors;
                    std::lock_guard<std::mutex> lock(errorMutex);
                    if (firstError.empty())
                        firstError = outcome.error().code() + " " + outcome.error().message();
                }
            }
        });
    }
    for (auto &thread : pool)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    oss::ShutdownSdk();

    std::printf("{\"files\": %d, \"bytes\": %lld, \"errors\": %d, \"seconds\": %.4f, \"firstError\": \"%s\"}\n",
        files.load(), bytes.load(), errors.load(), seconds, jsonEscape(firstError).c_str());
    return errors ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "crc")
        return crcMain(argc, argv);
    if (mode == "get")
        return getMain(argc, argv);
    std::cerr << "usage: glimtide_storage_bench get|crc ...\n";
    return 2;
}
