// What the relay's threads may ask of the relay that owns them. The write
// thread needs only these two questions, so it depends on this interface
// rather than on the message server that implements it.
#pragma once

class RelayControl {
 public:
  // The serial link failed: tear the relay down and build it again, on
  // another thread (the caller is one of the threads being rebuilt).
  virtual int RequestReset() = 0;
  // 1 while the controller holds traffic during a reset it announced.
  virtual int ResetInProgress() const = 0;

 protected:
  ~RelayControl() = default;
};
