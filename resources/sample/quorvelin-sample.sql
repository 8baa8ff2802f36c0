-- The sample database shipped with the application: a small shop.
PRAGMA foreign_keys = ON;

CREATE TABLE customers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  country TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE categories (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);

CREATE TABLE products (
  id INTEGER PRIMARY KEY,
  category_id INTEGER NOT NULL REFERENCES categories(id),
  name TEXT NOT NULL,
  price_cents INTEGER NOT NULL CHECK (price_cents >= 0),
  in_stock INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_products_category ON products(category_id);

CREATE TABLE orders (
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
  status TEXT NOT NULL CHECK (status IN ('new', 'paid', 'shipped', 'cancelled')),
  ordered_at TEXT NOT NULL
);
CREATE INDEX idx_orders_customer ON orders(customer_id);

CREATE TABLE order_items (
  order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
  product_id INTEGER NOT NULL REFERENCES products(id),
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_price_cents INTEGER NOT NULL,
  PRIMARY KEY (order_id, product_id)
);

INSERT INTO customers (id, name, email, country, created_at) VALUES
  (1, 'Ada Brennan', 'ada@example.com', 'IE', '2024-01-14 09:12:00'),
  (2, 'Bruno Sato', 'bruno@example.com', 'JP', '2024-02-02 17:40:00'),
  (3, 'Chiara Ruiz', 'chiara@example.com', 'ES', '2024-02-20 08:05:00'),
  (4, 'Dmitri Olsen', 'dmitri@example.com', 'NO', '2024-03-11 13:30:00'),
  (5, 'Esther Nkemelu', 'esther@example.com', 'NG', '2024-04-01 10:00:00'),
  (6, 'Felix Wagner', 'felix@example.com', 'DE', '2024-04-18 19:22:00');

INSERT INTO categories (id, name) VALUES (1, 'Books'), (2, 'Coffee'), (3, 'Stationery');

INSERT INTO products (id, category_id, name, price_cents, in_stock) VALUES
  (1, 1, 'SQL for Humans', 2999, 14),
  (2, 1, 'Indexes in Practice', 3499, 3),
  (3, 2, 'House Blend 500 g', 1450, 40),
  (4, 2, 'Single Origin 250 g', 1190, 0),
  (5, 3, 'Dot Grid Notebook', 899, 120),
  (6, 3, 'Fountain Pen', 4200, 7);

INSERT INTO orders (id, customer_id, status, ordered_at) VALUES
  (1, 1, 'shipped', '2024-05-02 10:15:00'),
  (2, 2, 'paid', '2024-05-03 11:00:00'),
  (3, 1, 'new', '2024-05-06 16:45:00'),
  (4, 3, 'cancelled', '2024-05-07 09:30:00'),
  (5, 5, 'shipped', '2024-05-09 14:10:00'),
  (6, 6, 'paid', '2024-05-10 08:55:00');

INSERT INTO order_items (order_id, product_id, quantity, unit_price_cents) VALUES
  (1, 1, 1, 2999), (1, 3, 2, 1450),
  (2, 6, 1, 4200),
  (3, 5, 3, 899), (3, 2, 1, 3499),
  (4, 4, 2, 1190),
  (5, 3, 1, 1450), (5, 5, 1, 899),
  (6, 1, 2, 2999);

CREATE VIEW order_totals AS
  SELECT o.id AS order_id, c.name AS customer, o.status, SUM(i.quantity * i.unit_price_cents) AS total_cents
  FROM orders o
  JOIN customers c ON c.id = o.customer_id
  JOIN order_items i ON i.order_id = o.id
  GROUP BY o.id;
