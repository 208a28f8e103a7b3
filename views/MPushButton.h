#pragma once

#include <QPushButton>
#include <QString>

class QMouseEvent;

// The action button of an album row. It reports every mouse release with its album's id through both signals;
// each owner connects the one its button stands for, so one class serves every row action.
class MPushButton : public QPushButton
{
    Q_OBJECT
public:
    MPushButton();

    void setAlbumId(const QString &albumId);
    void setIndex(int index);

signals:
    void addBtnReleased(const QString &albumId);
    void downloadSetReleased(const QString &albumId);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString albumId;
    int index = 0; // the row at which the owner placed the button; kept for the owner, not updated
};
