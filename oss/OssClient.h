#pragma once

#include "ClientConfiguration.h"
#include "GetObjectRequest.h"
#include "GetObjectResult.h"
#include "PutObjectRequest.h"
#include "PutObjectResult.h"

#include <memory>
#include <string>

namespace oss {

class CurlHandlePool;
class Endpoint;
struct Exchange;

// A client of one storage endpoint with one credential. All methods are const and may be called from several
// threads at once; connections are kept and reused between requests.
class OssClient
{
public:
    // An endpoint without a scheme or with "http://" is reached with https all the same.
    OssClient(const std::string &endpoint, const std::string &accessKeyId, const std::string &accessKeySecret,
        const std::string &securityToken, const ClientConfiguration &configuration);
    ~OssClient();

    OssClient(const OssClient &) = delete;
    OssClient &operator=(const OssClient &) = delete;

    GetObjectOutcome GetObject(const GetObjectRequest &request) const;
    PutObjectOutcome PutObject(const PutObjectRequest &request) const;

private:
    // Runs the attempts of one request under the retry strategy; false with error filled when it failed.
    bool perform(Exchange &exchange, Error &error) const;
    bool attempt(Exchange &exchange, Error &error) const;
    void sign(Exchange &exchange) const;

    std::unique_ptr<Endpoint> m_endpoint;
    std::string m_accessKeyId;
    std::string m_accessKeySecret;
    std::string m_securityToken;
    ClientConfiguration m_configuration;
    std::string m_region;
    std::unique_ptr<CurlHandlePool> m_pool;
};

} // namespace oss
