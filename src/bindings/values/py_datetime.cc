/*
 * Converts between Python datetimes and 64-bit millisecond counts. Both directions load the
 * datetime C API first, since the field macros and the constructor go through its pointer. Towards
 * Python, the count is split into civil fields and built as an aware UTC datetime; from Python,
 * the wall-clock fields become seconds, and the tzinfo picks how they are moved to UTC before the
 * result is cut to milliseconds.
 */
#include "bindings/values/py_datetime.h"

// clang-format off
#include <Python.h>
#include <datetime.h>
// clang-format on

#include "bindings/values/civil_time.h"

namespace nimbat::py {

namespace {

// Python's datetime range, years 1 to 9999 in milliseconds since the epoch.
constexpr int64_t MIN_MILLIS = -62135596800000LL;
constexpr int64_t MAX_MILLIS = 253402300799999LL;

// A timedelta keeps its sign in the days alone, so the parts must be summed: an offset of -5 hours
// is stored as -1 day plus 68400 seconds, giving (-86400 + 68400) * 1000000 = -18000000000.
int64_t timedelta_micros(PyObject* delta) {
  return (int64_t{PyDateTime_DELTA_GET_DAYS(delta)} * 86400 + PyDateTime_DELTA_GET_SECONDS(delta)) *
             1000000 +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

}  // namespace

bool ensure_datetime_api() {
  if (PyDateTimeAPI != nullptr) return true;
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

PyTypeObject* datetime_type() {
  return PyDateTimeAPI != nullptr ? PyDateTimeAPI->DateTimeType : nullptr;
}

PyObject* datetime_from_millis(int64_t millis) {
  if (!ensure_datetime_api()) return nullptr;
  // Split before the range check because the error message names the year; the narrowing of the
  // year to int below happens only once the range is known to hold.
  const CivilTime c = civil_from_millis(millis);
  if (millis < MIN_MILLIS || millis > MAX_MILLIS) {
    PyErr_Format(PyExc_ValueError, "year %lld is out of range", static_cast<long long>(c.year));
    return nullptr;
  }
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(c.year), c.month, c.day, c.hour, c.minute, c.second, c.microsecond,
      PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
}

bool datetime_to_millis(PyObject* dt, int64_t* out) {
  if (!ensure_datetime_api()) return false;
  CivilTime c;
  c.year = PyDateTime_GET_YEAR(dt);
  c.month = PyDateTime_GET_MONTH(dt);
  c.day = PyDateTime_GET_DAY(dt);
  c.hour = PyDateTime_DATE_GET_HOUR(dt);
  c.minute = PyDateTime_DATE_GET_MINUTE(dt);
  c.second = PyDateTime_DATE_GET_SECOND(dt);
  const int64_t micro = PyDateTime_DATE_GET_MICROSECOND(dt);
  const int64_t wall = epoch_seconds_of(c);

  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
  // Identity with the UTC singleton, which datetime_from_millis attaches, spares a call into
  // Python; any other tzinfo, even one equal to UTC, goes through utcoffset().
  if (tz == PyDateTime_TimeZone_UTC) {
    *out = micros_to_millis(wall * 1000000 + micro);
    return true;
  }
  if (tz != Py_None) {
    PyObject* offset = PyObject_CallMethod(dt, "utcoffset", nullptr);
    if (offset == nullptr) return false;
    if (offset == Py_None) {
      // A tzinfo that declines to give an offset cannot be placed on the time line; Python
      // refuses the subtraction behind timestamp() the same way.
      Py_DECREF(offset);
      PyErr_SetString(PyExc_TypeError, "can't subtract offset-naive and offset-aware datetimes");
      return false;
    }
    if (!PyDelta_Check(offset)) {
      Py_DECREF(offset);
      PyErr_SetString(PyExc_TypeError, "utcoffset() must return a timedelta");
      return false;
    }
    // Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +02:00 becomes
    // 10:00 UTC. It is read out before the reference is dropped.
    const int64_t off = timedelta_micros(offset);
    Py_DECREF(offset);
    *out = micros_to_millis(wall * 1000000 + micro - off);
    return true;
  }
  // The fold flag tells apart the two readings of a wall time that occurs twice when clocks go
  // back.
  auto utc = local_wall_to_utc_seconds(wall, PyDateTime_DATE_GET_FOLD(dt) != 0);
  if (!utc) {
    PyErr_SetString(PyExc_OverflowError, "timestamp out of range for platform time_t");
    return false;
  }
  *out = micros_to_millis(*utc * 1000000 + micro);
  return true;
}

}  // namespace nimbat::py
