#pragma once

#include <QObject>

class PostJsonRequest;

// One request channel: a service client built lazily by, and then belonging to, the one thread that uses it.
class CUnify : public QObject
{
public:
    CUnify() = default;
    ~CUnify() override;

    // No lock: each channel is used by one thread only.
    PostJsonRequest *getRequest();

private:
    PostJsonRequest *m_request = nullptr;
};
