#pragma once
// The board temperature as the "temperature" thread of helmd reads and logs
// it. Whole degrees Celsius.

// The board sensor's value divided by 1000 (toward zero); 0 when the sensor
// file cannot be read or holds no number.
long long ReadBoardTemperature();

// Takes a reading and logs it (OK_TEMPERATURE_SYSTEM, notice); a reading
// above the board limit is logged again as HIGHT_TEMPERATURE_SYSTEM (error).
void LogBoardTemperature();
