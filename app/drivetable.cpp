// The drive table: one row per DriveItem with its check box, status icon and identity columns, the
// header that ticks or unticks every row, the result box behind a row's status icon, and the keys
// that serve the current row.
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextStream>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

namespace {

// Record texts are fixed 128-character fields; read them up to their NUL and never past the field.
template <size_t N>
QString fieldText(const char (&field)[N])
{
    const void* end = std::memchr(field, '\0', N);
    const size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - field) : N;
    return QString::fromLatin1(field, static_cast<qsizetype>(length));
}

// The table places every cell widget itself (it is given the cell's rectangle at the next
// layout), so the widget's preferred size is never used. A widget that has no size yet when it is
// shown first computes that preferred size (for a label, a full text layout); giving it the cell's
// current size beforehand spares that work and changes nothing on the screen.
void placeCell(QTableWidget* table, int row, int column, QWidget* widget)
{
    widget->resize(table->columnWidth(column), table->rowHeight(row));
    table->setCellWidget(row, column, widget);
}

QLabel* textCell(QTableWidget* table, int row, int column, const QString& text, const QFont& font)
{
    QLabel* label = new QLabel(table);
    // The texts come from the drive: shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    placeCell(table, row, column, label);
    label->setFont(font);
    return label;
}

// Paints the cells as the view's standard delegate does and, while the table has the focus, a frame
// round its current row, so that a keyboard user sees the row that Space and Enter act on. The
// frame runs along the cell edges, inside the padding that the table's style sheet leaves round
// every cell widget, so no widget covers it; its colour is the highlight of the palette the table
// already has.
class CurrentRowFrame : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        if (view == nullptr || !view->hasFocus() || !view->currentIndex().isValid() ||
            view->currentIndex().row() != index.row())
            return;
        static constexpr int Width = 2;
        const QRect& r = option.rect;
        const QColor colour = option.palette.color(QPalette::Highlight);
        painter->fillRect(r.left(), r.top(), r.width(), Width, colour);
        painter->fillRect(r.left(), r.bottom() - Width + 1, r.width(), Width, colour);
        if (index.column() == 0) painter->fillRect(r.left(), r.top(), Width, r.height(), colour);
        if (index.column() == index.model()->columnCount(index.parent()) - 1)
            painter->fillRect(r.right() - Width + 1, r.top(), Width, r.height(), colour);
    }
};

// The table's own keys for its current row: Space does what a click on the row's box does, Enter
// and Return what a click on its status icon does. Each acts once per press, as a click does: a
// held key repeats nothing.
class RowKeys : public QObject {
public:
    RowKeys(QTableWidget* table, std::function<void(int)> space, std::function<void(int)> enter)
        : QObject(table), table_(table), space_(std::move(space)), enter_(std::move(enter))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != table_ || event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        const int row = table_->currentRow();
        if (row < 0) return false;
        switch (key->key()) {
            case Qt::Key_Space:
                if (!key->isAutoRepeat()) space_(row);
                return true;
            case Qt::Key_Enter:
            case Qt::Key_Return:
                if (!key->isAutoRepeat()) enter_(row);
                return true;
            default: return false;
        }
    }

private:
    QTableWidget* table_;
    std::function<void(int)> space_;
    std::function<void(int)> enter_;
};

}  // namespace

int MainWindow::columnWidth(int column, int digitWidth)
{
    static const int ColumnFactors[] = {3, 4, 40, 20, 8, 30, 7};
    if (column < 0 || column >= static_cast<int>(std::size(ColumnFactors))) return -1;
    return ColumnFactors[column] * digitWidth + 10;
}

void MainWindow::fillDriveTable()
{
    QFont cellFont(QStringLiteral("Courier New"), 8);
    QFont headerFont(QStringLiteral("Courier New"), 8, QFont::Bold);
    QTableWidget* table = ui->tableWidget;

    table->setFont(cellFont);
    table->horizontalHeader()->setFont(headerFont);
    table->setRowCount(drives.size());

    for (int r = 0; r < drives.size(); ++r) {
        DriveItem& item = drives[r];
        const DriveRecord& record = item.record;

        // The table serves the box from the keyboard (Space on the current row), so the box is
        // no Tab stop of its own.
        item.checkBox->setFocusPolicy(Qt::NoFocus);
        placeCell(table, r, 0, wrapCentered(table, item.checkBox));
        placeCell(table, r, 1, wrapCentered(table, item.statusLabel));
        cmdThread_UpdateStatus(&item);

        textCell(table, r, 2, fieldText(record.ModelNumber), cellFont);
        textCell(table, r, 3, fieldText(record.SerialNumber), cellFont);
        textCell(table, r, 4, fieldText(record.FirmwareRevision), cellFont);

        // The identifiers are shown as the signed numbers the drive's supplier quotes.
        QString signature;
        {
            QTextStream stream(&signature);
            stream << static_cast<int32_t>(record.OEMID) << '-'
                   << static_cast<int32_t>(record.CustomerID) << '-' << fieldText(record.ConfigID);
        }
        textCell(table, r, 5, signature, cellFont);

        const QString capacity =
            QString::asprintf("%4.2f", static_cast<double>(record.RawCapacityMB) / 1024.0);
        textCell(table, r, 6, capacity, cellFont);
    }

    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft);

    const int digitWidth = QFontMetrics(table->font()).horizontalAdvance(QLatin1Char('0'));
    for (int c = 0; c < table->columnCount(); ++c) {
        const int width = columnWidth(c, digitWidth);
        if (width >= 0) table->horizontalHeader()->resizeSection(c, width);
    }

    // Setting a style sheet re-polishes the table and every cell widget in it, the old rows that
    // are still waiting for deletion included; the new cells already take the table's sheet when
    // they are shown. Doing that again with the same text changes nothing but stalls the window.
    if (table->styleSheet() != tableStyle) table->setStyleSheet(tableStyle);
}

QWidget* MainWindow::wrapCentered(QWidget* parent, QWidget* widget)
{
    QWidget* wrapper = new QWidget(parent);
    QGridLayout* layout = new QGridLayout(wrapper);
    layout->setHorizontalSpacing(0);
    layout->setVerticalSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(widget, 0, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    wrapper->setLayout(layout);
    return wrapper;
}

void MainWindow::setUpTableKeys()
{
    QTableWidget* table = ui->tableWidget;
    table->setItemDelegate(new CurrentRowFrame(table));
    // The view repaints only the two cells whose current state changed; the frame spans the row.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, table->viewport(),
            qOverload<>(&QWidget::update));
    auto clickBox = [this](int row) {
        if (row < drives.size() && drives[row].checkBox != nullptr) drives[row].checkBox->click();
    };
    // The same signal as a click on the status icon, so the same slot answers it.
    auto clickStatus = [table](int row) { emit table->cellClicked(row, 1); };
    table->installEventFilter(new RowKeys(table, clickBox, clickStatus));
}

void MainWindow::cmdThread_UpdateStatus(DriveItem* item)
{
    if (item == nullptr || item->statusLabel == nullptr) return;
    QLabel* label = item->statusLabel;

    static const char* const StillImages[] = {":pics/status_idle", ":pics/status_pending", nullptr,
                                              ":pics/status_success", ":pics/status_fail"};
    const int32_t status = item->loadStatus();
    if (status < DriveItem::Idle || status > DriveItem::Fail) return;

    // The label owns the animation it shows (as a child), and an animation it no longer shows is
    // stopped and released here, so none keeps running behind a still image.
    QMovie* previous = label->movie();
    if (status == DriveItem::Processing) {
        QMovie* movie = new QMovie(QStringLiteral(":pics/status_processing"), QByteArray(), label);
        label->setMovie(movie);
        movie->start();
    } else {
        label->setPixmap(QPixmap(QString::fromLatin1(StillImages[status])));
    }
    if (previous != nullptr && previous->parent() == label) {
        previous->stop();
        delete previous;
    }
}

void MainWindow::Header_Clicked(int index)
{
    if (index == 0) toggleAllDrives();
}

void MainWindow::toggleAllDrives()
{
    bool allTicked = true;
    for (const DriveItem& item : drives) {
        if (item.checkBox->checkState() != Qt::Checked) {
            allTicked = false;
            break;
        }
    }
    for (const DriveItem& item : drives) item.checkBox->setChecked(!allTicked);
}

void MainWindow::on_tableWidget_cellClicked(int row, int column)
{
    if (column == 1) showUpdateResult(row);
}

void MainWindow::showUpdateResult(int row)
{
    if (row < 0 || row >= drives.size()) return;
    const DriveItem& item = drives.at(row);

    // The status is read first: the update worker stores the message before the final status.
    QString title;
    switch (item.loadStatus()) {
        case DriveItem::Success: title = QStringLiteral("Upgrade process was successful."); break;
        case DriveItem::Fail: title = QStringLiteral("Upgrade process has failed."); break;
        default: return;
    }
    QMessageBox box(QMessageBox::Information, title, item.message, QMessageBox::Ok, this);
    box.exec();
}
