// Test helper: answers the modal dialogs and message boxes that a window opens, in order, and
// records every one it saw (title and text), so a test can check that nothing else showed up.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <functional>
#include <utility>
#include <vector>

class ModalScript {
public:
    using Action = std::function<void(QWidget*)>;

    struct Seen {
        QString title;
        QString text;
    };

    ModalScript() : timer_(new QTimer)
    {
        timer_->setInterval(5);
        QObject::connect(timer_.data(), &QTimer::timeout, [this] { poll(); });
        timer_->start();
    }
    ~ModalScript() { delete timer_.data(); }
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    // The next modal window must carry `title`; `action` answers it.
    ModalScript& expect(const QString& title, Action action)
    {
        steps_.push_back({title, std::move(action)});
        return *this;
    }

    QStringList titles() const
    {
        QStringList list;
        for (const Seen& s : seen) list << s.title;
        return list;
    }
    bool done() const { return next_ == steps_.size(); }

    std::vector<Seen> seen;

    // Answers.
    static Action chooseFile(const QString& path)
    {
        return [path](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            QVERIFY(dialog != nullptr);
            // The dialog lists its directory asynchronously, and selectFile() leaves the name
            // field alone while it has the focus; typing the whole path into the field is what
            // a user does and takes effect at once.
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(edit != nullptr);
            edit->setText(path);
            static_cast<QDialog*>(dialog)->accept();
        };
    }
    static Action reject()
    {
        return [](QWidget* w) { static_cast<QDialog*>(w)->reject(); };
    }
    static Action press(QMessageBox::StandardButton button)
    {
        return [button](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box != nullptr && box->button(button) != nullptr);
            box->button(button)->click();
        };
    }
    static Action pressText(const QString& text)
    {
        return [text](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box != nullptr);
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == text) {
                    b->click();
                    return;
                }
            }
            QFAIL(qPrintable("no button " + text));
        };
    }
    static Action escape()
    {
        return [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); };
    }
    static Action closeWindow()
    {
        return [](QWidget* w) { w->close(); };
    }
    // Runs `first`, then answers with `then`.
    static Action both(std::function<void()> first, Action then)
    {
        return [first, then](QWidget* w) {
            first();
            then(w);
        };
    }

private:
    void poll()
    {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr || !w->isVisible() || w == busy_) return;
        busy_ = w;
        const auto* box = qobject_cast<QMessageBox*>(w);
        seen.push_back({w->windowTitle(), box != nullptr ? box->text() : QString()});
        if (next_ < steps_.size() && steps_[next_].first == w->windowTitle()) {
            Action action = steps_[next_].second;
            ++next_;
            action(w);
        } else {
            // Not in the script: close it so the test fails on its checks instead of hanging.
            if (auto* dialog = qobject_cast<QDialog*>(w))
                dialog->reject();
            else
                w->close();
        }
        busy_ = nullptr;
    }

    QPointer<QTimer> timer_;
    std::vector<std::pair<QString, Action>> steps_;
    size_t next_ = 0;
    QWidget* busy_ = nullptr;
};
