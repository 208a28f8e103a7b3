#include "MPushButton.h"

#include <QMouseEvent>
#include <QPointer>

namespace {
constexpr int buttonHeight = 34;
}

MPushButton::MPushButton()
    : QPushButton(nullptr)
{
    setFixedHeight(buttonHeight);
}

void MPushButton::setAlbumId(const QString &id)
{
    albumId = id;
}

void MPushButton::setIndex(int row)
{
    index = row;
}

void MPushButton::mouseReleaseEvent(QMouseEvent *event)
{
    // The signals come first and for every release, also of another mouse button or off the button, because the
    // owners act on the release itself rather than on the standard clicked signal. A slot may remove the row
    // that holds this button; owners release it deferred, but a button deleted outright must not be touched.
    const QString id = albumId;
    QPointer<MPushButton> self(this);
    emit addBtnReleased(id);
    if (!self)
        return;
    emit downloadSetReleased(id);
    if (!self)
        return;
    QPushButton::mouseReleaseEvent(event);
}
