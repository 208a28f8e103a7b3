#include "CUnify.h"

#include "PostJsonRequest.h"

CUnify::~CUnify()
{
    delete m_request;
}

PostJsonRequest *CUnify::getRequest()
{
    if (!m_request)
        m_request = new PostJsonRequest(PostJsonRequest::serviceBaseUrl());
    return m_request;
}
