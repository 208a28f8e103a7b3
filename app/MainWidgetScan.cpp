// Scan rounds of the main window and the download worker's replies to them.
#include "MainWidget.h"

void MainWidget::checkDownloadInfo() { }

void MainWidget::handleDownloadFinished(bool, const QString &, int) { }

void MainWidget::handleDownloadStartRejected(const QString &, int) { }

void MainWidget::finishedQtyChanged(const QString &, const QString &, int, const QString &) { }
