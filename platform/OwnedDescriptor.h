#pragma once

// A file descriptor that is closed with its owner. It moves, never copies: one descriptor, one owner.
class OwnedDescriptor
{
public:
    OwnedDescriptor() = default;
    // Takes fd (-1 for none).
    explicit OwnedDescriptor(int fd)
        : m_fd(fd)
    { }
    ~OwnedDescriptor();

    OwnedDescriptor(const OwnedDescriptor &) = delete;
    OwnedDescriptor &operator=(const OwnedDescriptor &) = delete;
    OwnedDescriptor(OwnedDescriptor &&other) noexcept;
    OwnedDescriptor &operator=(OwnedDescriptor &&other) noexcept;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    // Closes the descriptor held, if any.
    void reset();

private:
    int m_fd = -1;
};
