// Run control and the upload cycle of the main window.
#include "MainWidget.h"

void MainWidget::on_runningButton_clicked() { }

void MainWidget::checkUploadInfo() { }

void MainWidget::handleUploadFinished(const QString &) { }
