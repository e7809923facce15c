-- The demo plant that scripts/run.sh reads: a SQLite database of pumps and
-- tanks. The readings are views over fixed base values with a random part,
-- so every tick of a job reads new values.
CREATE TABLE pump (deviceId TEXT PRIMARY KEY, base_flow REAL, base_pressure REAL);
INSERT INTO pump VALUES ('pump-1', 12.5, 3.2), ('pump-2', 8.0, 2.7);

CREATE TABLE tank (deviceId TEXT PRIMARY KEY, base_level REAL);
INSERT INTO tank VALUES ('tank-1', 4.2);

CREATE VIEW pumps AS
  SELECT deviceId,
         round(base_flow + (abs(random()) % 200) / 100.0 - 1.0, 2) AS flow,
         round(base_pressure + (abs(random()) % 40) / 100.0 - 0.2, 2) AS pressure
  FROM pump;

CREATE VIEW tanks AS
  SELECT deviceId, round(base_level + (abs(random()) % 100) / 100.0, 2) AS level FROM tank;
