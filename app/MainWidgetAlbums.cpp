// The main window's album table.
#include "MainWidget.h"

void MainWidget::addRetouchingAlbum(const QJsonArray &) { }

void MainWidget::downloadSetClicked(const QString &) { }

void MainWidget::removeAlbum(const QString &) { }

void MainWidget::showTipText(const QString &, const QString &) { }

void MainWidget::on_addPhotoAlbumButton_released() { }

void MainWidget::on_retouchingAlbumTableWidget_itemChanged(QTableWidgetItem *) { }
