#include "OwnedDescriptor.h"

#include <unistd.h>

#include <utility>

OwnedDescriptor::~OwnedDescriptor()
{
    reset();
}

OwnedDescriptor::OwnedDescriptor(OwnedDescriptor &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{ }

OwnedDescriptor &OwnedDescriptor::operator=(OwnedDescriptor &&other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void OwnedDescriptor::reset()
{
    // Never retried on EINTR: the descriptor is released either way, and its number may already be reused.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
